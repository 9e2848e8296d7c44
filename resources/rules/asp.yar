// ASP webshell rules. Metadata keys: see php.yar.

rule asp_execute_request
{
    meta:
        description = "ASP Execute or Eval of request input"
        handle = 1
        decode = 0
        author = "kx"
        date = "2025-06-01"
        parttern = "Execute(Request(...))"
        lang = "asp"
        tag = "webshell"
    strings:
        $call = /\b(Execute|ExecuteGlobal|Eval)\s*\(?\s*Request\s*(\.\s*(Form|QueryString|Item)\s*)?\(/ nocase
    condition:
        $call
}

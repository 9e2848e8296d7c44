// JSP webshell rules. Metadata keys: see php.yar.

rule jsp_runtime_exec_request_parameter
{
    meta:
        description = "JSP Runtime.exec of a request parameter"
        handle = 1
        decode = 0
        author = "kx"
        date = "2025-06-01"
        parttern = "Runtime.getRuntime().exec(request.getParameter(...))"
        lang = "jsp"
        tag = "webshell"
    strings:
        $exec = /\.\s*exec\s*\(\s*request\s*\.\s*getParameter\s*\(/
    condition:
        $exec
}

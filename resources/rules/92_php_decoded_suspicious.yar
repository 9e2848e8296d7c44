// Suspicious evidence in decoded PHP: the shapes that also come from
// ordinary code. A missing-element text ("Undefined [x]") comes from any
// array whose key is missing, and eval of an empty string from any code
// store that is empty; only with request input named in the decoded text do
// they make a verdict black (php_decoded_missing_code_with_request_input).
// Marked decode = 1 like the other rules for decoded text.

rule php_decoded_missing_code_into_sink
{
    meta:
        description = "疑似PHP后门（解码后）：运行时eval/assert执行或按名调用的内容取自缺失的数组元素，建议人工鉴定"
        decode = 1
        author = "kx"
        date = "2026-12-17"
        parttern = "assert(Undefined [x]) / eval(Undefined [x]); / Call to undefined function Undefined [f]()"
        lang = "php"
        tag = "webshell"
    strings:
        $missing_code = /(eval|assert)\(Undefined \[[^\]\n]{0,256}\]\)/
        $missing_name = "Call to undefined function Undefined ["
    condition:
        php_decoded_text and (any of them)
}

rule php_decoded_empty_eval
{
    meta:
        description = "疑似PHP后门（解码后）：运行时eval执行的代码为空，代码可能来自缺席的上传、请求头或远程内容，建议人工鉴定"
        decode = 1
        author = "kx"
        date = "2026-12-17"
        parttern = "eval();"
        lang = "php"
        tag = "webshell"
    strings:
        // not the end of a call such as "retrieval();" in printed code
        $empty_code = /[^\w>$:\\]eval\(\);\n/
    condition:
        php_decoded_text and ($empty_code)
}

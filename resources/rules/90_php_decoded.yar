// Rules for decoded PHP: the text the deep decoder prints while it runs a
// script, with its trace lines "eval(<code>);", "assert(<code>)",
// "preg_replace(\"<pattern>,<replacement>,<subject>\")" and "$<name>()",
// where request input reads as placeholders such as $_POST["x"] or
// $_GET[0]. They are marked decode = 1: on a PHP file scanned without a
// decoder they give no verdict. They come last, so that a raw file first
// meets every rule written for raw text.

// What the deep decoder printed is scanned with "<?php " in front of it:
// the rules for decoded text ask for that start, so that they never judge
// other kinds of files (pages, scripts of other languages, documentation)
// whose text happens to hold a trace-like line.
private rule php_decoded_text
{
    condition:
        uint32be(0) == 0x3c3f7068 and uint8(4) == 0x70
}

rule php_decoded_eval_of_request_input
{
    meta:
        description = "PHP一句话木马（解码后）：运行时把请求参数交给eval/assert执行，建议清理"
        handle = 1
        decode = 1
        author = "kx"
        date = "2026-12-17"
        parttern = "eval($_POST[\"x\"]); / assert($_GET[\"x\"])"
        lang = "php"
        tag = "webshell"
    strings:
        $eval = /(eval|assert)\(\s*@?(\$_POST|\$_GET|\$_REQUEST|\$_COOKIE|\$_SERVER)\[("[^"\n]{0,64}"|\d{1,10})\]/
        // the placeholder after a closing tag, or with its quotes escaped
        // for HTML on the way to the sink
        $eval_wrapped = /(eval|assert)\(\s*(\?>\s*)?@?(\$_POST|\$_GET|\$_COOKIE|\$_SERVER)\[(&quot;|&#0?34;)[^&\n]{0,64}(&quot;|&#0?34;)\]/
        $eval_after_tag = /eval\(\?>\s*@?(\$_POST|\$_GET|\$_COOKIE|\$_SERVER)\[("[^"\n]{0,64}"|\d{1,10})\]/
    condition:
        php_decoded_text and (any of them)
}

rule php_decoded_request_named_call
{
    meta:
        description = "PHP一句话木马（解码后）：运行时调用由请求参数指定的函数，建议清理"
        handle = 1
        decode = 1
        author = "kx"
        date = "2026-12-17"
        parttern = "$$_GET[\"f\"]()"
        lang = "php"
        tag = "webshell"
    strings:
        $call = /\$(\$_POST|\$_GET|\$_REQUEST|\$_COOKIE|\$_SERVER)\[("[^"\n]{0,64}"|\d{1,10})\]\(\)/
    condition:
        php_decoded_text and ($call)
}

rule php_decoded_preg_replace_eval
{
    meta:
        description = "PHP代码执行后门（解码后）：运行时以preg_replace的/e修饰符执行代码，建议清理"
        handle = 1
        decode = 1
        author = "kx"
        date = "2026-12-17"
        parttern = "preg_replace(\"pattern,<code>,<subject>\")"
        lang = "php"
        tag = "webshell"
    strings:
        $preg_e = /preg_replace\("[\/#|~@!%+][^\n]{0,80}[\/#|~@!%+][a-zA-Z]{0,6}e[a-zA-Z]{0,6},/
        // The trace names no pattern: its first field is the word "pattern".
        $trace = "preg_replace(\"pattern,"
    condition:
        php_decoded_text and ($preg_e or $trace)
}

// The sink words are spelt with the line start or "<?php " glued to them, and
// "assert" with its "r" as a class, so that the scanner anchors these strings
// on the start of a trace line, not on "ert(" that every "insert(" holds.

// Evaluated code that reads request input: the text handed to eval or
// assert names a request array (in source form, as the code wrote it, or as
// a placeholder the script spliced in), the raw body or the request headers.
// Only the trace's own text counts: from "eval(" on the same line, or on
// the next lines while none of them ends the trace with ");".
rule php_decoded_request_input_in_evaluated_code
{
    meta:
        description = "PHP后门（解码后）：运行时交给eval/assert执行的代码读取请求参数，建议清理"
        handle = 1
        decode = 1
        author = "kx"
        date = "2026-12-17"
        parttern = "eval(... $_POST[...] / $_REQUEST[...] / php://input ...);"
        lang = "php"
        tag = "webshell"
    strings:
        $same_line = /(\neval\(|\nasse[r]t\(|<\?php eval\(|<\?php asse[r]t\()[^\n]{0,2000}((\$_POST|\$_GET|\$_REQUEST|\$_COOKIE|\$_FILES)\b|\$HTTP_(POST|GET|COOKIE)_VARS\b|\$_SERVER\s*\[\s*['"]HTTP_|php:\/\/input|getallheaders\s*\()/
        $later_line = /(\neval\(|<\?php eval\()([^\n]{0,300}([^;\n]|[^)\n];))?\n(([^\n]{0,300}([^;\n]|[^)\n];))?\n){0,30}[^\n]{0,300}((\$_POST|\$_GET|\$_REQUEST|\$_COOKIE|\$_FILES)\b|\$_SERVER\s*\[\s*['"]HTTP_|php:\/\/input|getallheaders\s*\()/
    condition:
        php_decoded_text and (any of them)
}

// Evaluated code that itself runs a program or hands code on: the text given
// to eval or assert calls a command function or another code sink
// ("assert(system(...))", "eval(function f() { echo passthru(...); } ...)",
// "eval(eval($x))"). Methods of the same name (->exec, ::system) are not
// such calls.
rule php_decoded_sink_in_evaluated_code
{
    meta:
        description = "PHP后门（解码后）：运行时交给eval/assert执行的代码又调用命令执行或代码执行函数，建议清理"
        handle = 1
        decode = 1
        author = "kx"
        date = "2026-12-17"
        parttern = "assert(system(\"...\")) / eval(... passthru(...) ...); / eval(eval($x));"
        lang = "php"
        tag = "webshell"
    strings:
        $same_line = /(\neval\(|\nasse[r]t\(|<\?php eval\(|<\?php asse[r]t\()([^\n]{0,2000}[^\w\n>:$\\])?(system|exec|passthru|shell_exec|popen|proc_open|pcntl_exec|eval|assert|create_function)\s*\(/ nocase
        $later_line = /(\neval\(|<\?php eval\()([^\n]{0,300}([^;\n]|[^)\n];))?\n(([^\n]{0,300}([^;\n]|[^)\n];))?\n){0,30}([^\n]{0,300}[^\w\n>:$\\])?(system|exec|passthru|shell_exec|popen|proc_open|pcntl_exec|eval|assert|create_function)\s*\(/ nocase
    condition:
        php_decoded_text and (any of them)
}

// Code from nowhere, in a script that reads request input: eval or assert
// meets a missing-element text (what $_REQUEST, $_FILES and every other
// array give for a missing key), eval an empty string (code from an absent
// upload, header or remote source), or a call goes through a missing
// element's name; and the decoded text also names request input (a
// placeholder, or $_REQUEST / $_FILES in the code it shows). Without the
// request input these are only suspicious (92_php_decoded_suspicious.yar).
rule php_decoded_missing_code_with_request_input
{
    meta:
        description = "PHP一句话木马（解码后）：运行时把取自请求、内容缺失的代码交给eval/assert或按其名调用函数，建议清理"
        handle = 1
        decode = 1
        author = "kx"
        date = "2026-12-17"
        parttern = "assert(Undefined [x]) / eval(); / Undefined [f]() + $_POST[\"x\"] / $_REQUEST"
        lang = "php"
        tag = "webshell"
    strings:
        $missing_code = /(eval|assert)\(Undefined \[[^\]\n]{0,256}\]\)/
        $empty_code = /[^\w>$:\\]eval\(\);\n/
        $missing_name = "Call to undefined function Undefined ["
        $request = /(\$_POST|\$_GET|\$_COOKIE|\$_REQUEST|\$_FILES)\s*\[|(\$_REQUEST|\$_FILES)\b|\$HTTP_(POST|GET|COOKIE)_VARS\b|php:\/\/input/
    condition:
        php_decoded_text and (any of ($missing_code, $empty_code, $missing_name) and $request)
}

// Rules for decoded PHP: the text the deep decoder prints while it runs a
// script, with its trace lines "eval(<code>);", "assert(<code>)",
// "preg_replace(\"<pattern>,<replacement>,<subject>\")" and "$<name>()",
// where request input reads as placeholders such as $_POST["x"] or
// $_GET[0]. They are marked decode = 1: on a PHP file scanned without a
// decoder they give no verdict. They come last, so that a raw file first
// meets every rule written for raw text.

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
        $eval = /(eval|assert)\(\s*@?\$_(POST|GET|REQUEST|COOKIE|SERVER)\[("[^"\n]{0,64}"|\d{1,10})\]/
    condition:
        $eval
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
        $call = /\$\$_(POST|GET|REQUEST|COOKIE|SERVER)\[("[^"\n]{0,64}"|\d{1,10})\]\(\)/
    condition:
        $call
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
        $preg_e or $trace
}

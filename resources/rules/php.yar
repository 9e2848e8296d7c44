// PHP webshell rules.
//
// Metadata read by the scanner: description, author, date, parttern (the
// shape the rule looks for), lang, tag (texts); handle (1 black, absent
// suspicious, -1 informational: matched but left white); decode (1: counts
// only on decoded script text).

rule php_eval_request_input
{
    meta:
        description = "PHP eval of request input"
        handle = 1
        decode = 0
        author = "kx"
        date = "2025-06-01"
        parttern = "eval($_POST[...])"
        lang = "php"
        tag = "webshell"
    strings:
        $direct = /\beval\s*\(\s*@?\s*\$_(POST|GET|REQUEST|COOKIE|SERVER)\s*\[/ nocase
        $wrapped = /\beval\s*\(\s*@?\s*(base64_decode|gzinflate|gzuncompress|str_rot13|stripslashes|urldecode|hex2bin)\s*\(\s*@?\s*\$_(POST|GET|REQUEST|COOKIE|SERVER)\s*\[/ nocase
    condition:
        any of them
}

rule php_assert_request_input
{
    meta:
        description = "PHP assert of request input"
        handle = 1
        decode = 0
        author = "kx"
        date = "2025-06-01"
        parttern = "assert($_POST[...])"
        lang = "php"
        tag = "webshell"
    strings:
        $direct = /\bassert\s*\(\s*@?\s*\$_(POST|GET|REQUEST|COOKIE|SERVER)\s*\[/ nocase
        $wrapped = /\bassert\s*\(\s*@?\s*(base64_decode|gzinflate|gzuncompress|str_rot13|stripslashes|urldecode|hex2bin)\s*\(\s*@?\s*\$_(POST|GET|REQUEST|COOKIE|SERVER)\s*\[/ nocase
    condition:
        any of them
}

rule php_command_of_request_input
{
    meta:
        description = "PHP command execution of request input"
        decode = 0
        author = "kx"
        date = "2025-06-01"
        parttern = "system($_GET[...])"
        lang = "php"
        tag = "webshell"
    strings:
        $call = /\b(system|passthru|shell_exec|exec|popen|proc_open|pcntl_exec)\s*\(\s*@?\s*\$_(POST|GET|REQUEST|COOKIE|SERVER)\s*\[/ nocase
    condition:
        $call
}

rule php_phpinfo
{
    meta:
        description = "PHP configuration disclosure"
        handle = -1
        decode = 0
        author = "kx"
        date = "2025-06-01"
        parttern = "phpinfo()"
        lang = "php"
        tag = "info"
    strings:
        $call = /\bphpinfo\s*\(\s*\)/ nocase
    condition:
        $call
}

// PHP: behaviour that only a webshell shows. Every rule here is black.
//
// "Request input" means the superglobals $_GET, $_POST, $_REQUEST, $_COOKIE,
// $_SERVER (client headers) and $_FILES, their $GLOBALS / ${'_POST'} spellings,
// getallheaders(), getenv('HTTP_...') and the raw body php://input.

// Class declarations, which several rules ask for to tell a library from a
// small script: one private rule each, so that the scanner looks for them once.
private rule php_declares_class
{
    strings:
        $class = /\bclass\s+\w+/ nocase
    condition:
        $class
}

private rule php_declares_class_body
{
    strings:
        $class = /\bclass\s+\w+\s*(extends\s|implements\s|\{)/ nocase
    condition:
        $class
}

rule php_eval_of_request_input
{
    meta:
        description = "PHP一句话木马：请求参数直接传入eval/assert执行，建议清理"
        handle = 1
        decode = 0
        author = "kx"
        date = "2026-12-17"
        parttern = "eval($_POST[...]) / assert(base64_decode($_GET[...]))"
        lang = "php"
        tag = "webshell"
    strings:
        $direct = /[^\w>:$](eval|assert)\s*\(\s*(@\s*)?(\(\s*)?((base64_decode|gzinflate|gzuncompress|gzdecode|str_rot13|strrev|stripslashes|stripcslashes|urldecode|rawurldecode|hex2bin|trim|htmlspecialchars_decode|html_entity_decode|convert_uudecode|implode|join|reset|current|end|array_pop|array_shift|strval|chr|pack)\s*\(\s*(@\s*)?){0,4}(\$_POST|\$_GET|\$_REQUEST|\$_COOKIE|\$_SERVER|\$_FILES)\b/ nocase
        $braced = /[^\w>:$](eval|assert)\s*\(\s*(@\s*)?((base64_decode|gzinflate|gzuncompress|gzdecode|str_rot13|strrev|stripslashes|stripcslashes|urldecode|rawurldecode|hex2bin|trim|htmlspecialchars_decode|html_entity_decode|convert_uudecode|implode|join|reset|current|end|array_pop|array_shift|strval|chr|pack)\s*\(\s*(@\s*)?){0,4}\$\{\s*['"](_POST|_GET|_REQUEST|_COOKIE)/ nocase
        $globals = /[^\w>:$](eval|assert)\s*\(\s*(@\s*)?((base64_decode|gzinflate|gzuncompress|gzdecode|str_rot13|strrev|stripslashes|stripcslashes|urldecode|rawurldecode|hex2bin|trim|htmlspecialchars_decode|html_entity_decode|convert_uudecode|implode|join|reset|current|end|array_pop|array_shift|strval|chr|pack)\s*\(\s*(@\s*)?){0,4}\$GLOBALS\s*\[\s*['"](_POST|_GET|_REQUEST|_COOKIE)/ nocase
        $headers = /[^\w>:$](eval|assert)\s*\(\s*(@\s*)?((base64_decode|gzinflate|gzuncompress|gzdecode|str_rot13|strrev|stripslashes|stripcslashes|urldecode|rawurldecode|hex2bin|trim|htmlspecialchars_decode|html_entity_decode|convert_uudecode|implode|join|reset|current|end|array_pop|array_shift|strval|chr|pack)\s*\(\s*(@\s*)?){0,4}(getallheaders\s*\(|apache_request_headers\s*\(|getenv\s*\(\s*['"]HTTP_|file_get_contents\s*\(\s*['"]php:\/\/input)/ nocase
        // the same on a line that is a comment: not code
        $commented = /\n[ \t]*(\/\/|#|\*)[^\n]{0,200}[^\w>:$](eval|assert)\s*\(\s*(@\s*)?(\$_POST|\$_GET|\$_REQUEST|\$_COOKIE|\$_SERVER|\$_FILES)\b/ nocase
    condition:
        lang_php and
        #direct + #braced + #globals + #headers > #commented
}

rule php_command_of_request_input
{
    meta:
        description = "PHP命令执行后门：请求参数直接传入system/exec等命令执行函数，建议清理"
        handle = 1
        decode = 0
        author = "kx"
        date = "2026-12-17"
        parttern = "system($_GET[...]) / `$_GET[...]`"
        lang = "php"
        tag = "webshell"
    strings:
        $call = /[^\w>:$](system|passthru|shell_exec|exec|popen|proc_open|pcntl_exec|expect_popen)\s*\(\s*(@\s*)?(\(\s*)?((base64_decode|gzinflate|gzuncompress|gzdecode|str_rot13|strrev|stripslashes|stripcslashes|urldecode|rawurldecode|hex2bin|trim|htmlspecialchars_decode|html_entity_decode|convert_uudecode|implode|join|reset|current|end|array_pop|array_shift|strval|chr|pack)\s*\(\s*(@\s*)?){0,3}((\$_POST|\$_GET|\$_REQUEST|\$_COOKIE|\$_SERVER)\b|getallheaders\s*\(|getenv\s*\(\s*['"]HTTP_)/ nocase
        $backtick = /(=|\(|echo|print|return|<\?=)\s*`\s*\{?(\$_POST|\$_GET|\$_REQUEST|\$_COOKIE|\$_SERVER)\s*\[/ nocase
    condition:
        lang_php and
        any of them
}

rule php_request_named_function_call
{
    meta:
        description = "PHP一句话木马：调用由请求参数指定的函数，建议清理"
        handle = 1
        decode = 0
        author = "kx"
        date = "2026-12-17"
        parttern = "$_GET['f']($_GET['a'])"
        lang = "php"
        tag = "webshell"
    strings:
        $call = /(\$_POST|\$_GET|\$_REQUEST|\$_COOKIE|\$_SERVER)\s*\[\s*['"]?[\w$-]{0,40}['"]?\s*\]\s*\(\s*[$'"@)]/ nocase
        $callback = /[^\w>:$](call_user_func(_array)?|array_map|register_shutdown_function|register_tick_function|forward_static_call(_array)?|iterator_apply|set_error_handler|set_exception_handler|header_register_callback)\s*\(\s*(@\s*)?(\$_POST|\$_GET|\$_REQUEST|\$_COOKIE|\$_SERVER)\b/ nocase
        $later_callback = /[^\w>:$](array_filter|array_walk(_recursive)?|array_reduce|usort|uasort|uksort|preg_replace_callback|mb_ereg_replace_callback|array_intersect_u(key|assoc)|array_diff_u(key|assoc)|array_u(intersect|diff)(_u?assoc)?)\s*\(([^;()]|\([^;()]{0,100}\)){1,200},\s*(\$_POST|\$_GET|\$_REQUEST|\$_COOKIE|\$_SERVER)\s*\[[^\]]{1,40}\]\s*\)/ nocase
        $reflection = /new\s+ReflectionFunction\s*\(\s*(\$_POST|\$_GET|\$_REQUEST|\$_COOKIE|\$_SERVER)\b/ nocase
    condition:
        lang_php and
        any of them
}

rule php_variable_function_of_request_input
{
    meta:
        description = "PHP一句话木马：以变量函数执行请求参数，建议清理"
        handle = 1
        decode = 0
        author = "kx"
        date = "2026-12-17"
        parttern = "$f($_POST[...])"
        lang = "php"
        tag = "webshell"
    strings:
        $call = /\$[a-z_][\w]{0,30}(\s*\[[^\]]{1,20}\]){0,2}\s*\(\s*(@\s*)?((base64_decode|gzinflate|gzuncompress|gzdecode|str_rot13|strrev|stripslashes|stripcslashes|urldecode|rawurldecode|hex2bin|trim|htmlspecialchars_decode|html_entity_decode|convert_uudecode|implode|join|reset|current|end|array_pop|array_shift|strval|chr|pack)\s*\(\s*){0,2}((\$_POST|\$_GET|\$_REQUEST|\$_COOKIE)\s*\[|getallheaders\s*\(|\$_SERVER\s*\[\s*['"]HTTP_)/ nocase
        $session_call = /\$[a-z_][\w]{0,30}\s*\(\s*(@\s*)?((base64_decode|gzinflate|gzuncompress|str_rot13|strrev|stripslashes|urldecode|hex2bin|trim)\s*\(\s*){0,2}\$_SESSION\s*\[/ nocase
        $result_call = /\)\(\s*(@\s*)?(\$_POST|\$_GET|\$_REQUEST|\$_COOKIE)\s*\[/ nocase
        // a type cast before a parenthesised request value calls nothing
        $cast = /\(\s*(array|string|int|integer|bool|boolean|float|double|object|binary)\s*\)\(\s*(@\s*)?(\$_POST|\$_GET|\$_REQUEST|\$_COOKIE)\s*\[/ nocase
    condition:
        lang_php and
        $call or #result_call > #cast or (filesize < 8KB and $session_call)
}

rule php_eval_behind_password
{
    meta:
        description = "PHP密码验证后门：校验请求中的口令后执行代码或命令，建议清理"
        handle = 1
        decode = 0
        author = "kx"
        date = "2026-12-17"
        parttern = "if(md5($_GET['pass'])=='...') eval(...)"
        lang = "php"
        tag = "webshell"
    strings:
        $hash_input = /(md5|sha1|crc32)\s*\(\s*(\$_POST|\$_GET|\$_REQUEST|\$_COOKIE|\$_SERVER)\s*\[/ nocase
        $eval = /[^\w>:$](eval|assert)\s*(\/\*[^*]{0,40}\*\/\s*)?\(/ nocase
        $exec = /[^\w>:$](system|passthru|shell_exec|popen|proc_open)\s*\(/ nocase
    condition:
        lang_php and
        filesize < 8KB and $hash_input and ($eval or $exec)
}

rule php_preg_replace_eval_modifier
{
    meta:
        description = "PHP代码执行后门：利用preg_replace的/e修饰符执行请求参数，建议清理"
        handle = 1
        decode = 0
        author = "kx"
        date = "2026-12-17"
        parttern = "preg_replace('/.*/e', $_POST[...], ...)"
        lang = "php"
        tag = "webshell"
    strings:
        $preg_input = /preg_(replace|filter)\s*\(\s*['"][\/#|~@!%+][^'"\n]{0,80}[\/#|~@!%+][a-zA-Z]{0,6}e[a-zA-Z]{0,6}['"]\s*,\s*@?((\$_POST|\$_GET|\$_REQUEST|\$_COOKIE|\$_SERVER|\$_SESSION)|(base64_decode|str_rot13|gzinflate|gzuncompress|strrev|hex2bin|urldecode|rawurldecode|stripslashes)\s*\(|["']\\x[0-9a-f]{2}|["'](\\\\?\d|\$\d|\$\{\d\})["']|\$\w{1,30}\s*,)/ nocase
        $mb_e = /mb_ereg(i)?_replace\s*\([^;]{1,200},\s*['"][a-z]{0,5}e[a-z]{0,5}['"]\s*\)/ nocase
        $input = /(\$_POST|\$_GET|\$_REQUEST|\$_COOKIE|\$_SERVER|\$_SESSION)\b/ nocase
        $chr_e = /preg_replace\s*\([^;]{0,200}chr\s*\(\s*101\s*\)/ nocase
    condition:
        lang_php and
        filesize < 200KB and ($preg_input or ($mb_e and $input) or $chr_e)
}

rule php_encrypted_request_evaluated
{
    meta:
        description = "PHP加密通信后门：解密请求内容后作为代码执行（冰蝎、哥斯拉一类），建议清理"
        handle = 1
        decode = 0
        author = "kx"
        date = "2026-12-17"
        parttern = "openssl_decrypt(php://input) / XOR with a key ... eval($p)"
        lang = "php"
        tag = "webshell"
    strings:
        $body = /php:\/\/input/ nocase
        $param = /(\$_POST|\$_GET|\$_REQUEST|\$_COOKIE)\s*\[\s*\$\w+\s*\]/ nocase
        $aes = /(openssl_decrypt|mcrypt_decrypt)\s*\(/ nocase
        $xor_key = /\]\s*\^\s*\$\w+\s*\[\s*(\(\s*)?\$\w+\s*\+\s*1\s*\)?\s*&\s*(15|0x0?f)\s*\]/ nocase
        $eval = /[^\w>:$](eval|assert)\s*\(\s*\$\w+\s*(\.\s*['"]{2}\s*)?\)/ nocase
        $create = /create_function\s*\(/ nocase
    condition:
        lang_php and
        filesize < 64KB and ($body or $param) and ($aes or $xor_key) and ($eval or $create)
}

rule php_packed_payload_evaluated
{
    meta:
        description = "PHP加密/压缩代码执行：解码（base64、gzinflate、str_rot13等）后的内容被eval执行，建议清理"
        handle = 1
        decode = 0
        author = "kx"
        date = "2026-12-17"
        parttern = "eval(gzinflate(base64_decode('...')))"
        lang = "php"
        tag = "obfuscated"
    strings:
        $eval_decode = /[^\w>:$](eval|assert)\s*(\/\*[^*]{0,30}\*\/\s*)?\(\s*@?\s*(['"]\?>['"]\s*\.\s*)?@?(gzinflate|gzuncompress|gzdecode|str_rot13|base64_decode|convert_uudecode|strrev|hex2bin|rawurldecode|urldecode)\s*\(/ nocase
        $split_name = /(ba['"]\s*\.\s*['"]?se64|bas['"]\s*\.\s*['"]?e64|base['"]\s*\.\s*['"]?64|base6['"]\s*\.\s*['"]?4|base64['"]\s*\.\s*['"]?_d|base64_['"]\s*\.\s*['"]?d|base64_d['"]\s*\.\s*['"]?e|64_de['"]\s*\.\s*['"]?c|gzin['"]\s*\.\s*['"]?f|gz['"]\s*\.\s*['"]?inf|gzinf['"]\s*\.\s*['"]?l|str_['"]\s*\.\s*['"]?rot|cr['"]\s*\.\s*['"]?eat|creat['"]\s*\.\s*['"]?e_f|e_fun['"]\s*\.\s*['"]?c)/ nocase
        $eval_any = /[^\w>:$](eval|assert|create_function)\s*(\/\*[^*]{0,30}\*\/\s*)?\(/ nocase
        $globals_hex = /\$\{\s*['"]\\x47\\x4c/ nocase
        $chr_xor = /chr\s*\(\s*\d{1,3}\s*\^\s*\d{1,3}\s*\)\s*\.\s*chr\s*\(/ nocase
    condition:
        lang_php and
        $eval_decode or ($split_name and $eval_any) or $globals_hex or $chr_xor
}

rule php_shell_toolkit
{
    meta:
        description = "PHP大马：集命令执行、系统信息收集、文件管理等功能于一体的网页后门，建议清理"
        handle = 1
        decode = 0
        author = "kx"
        date = "2026-12-17"
        parttern = "command execution + recon commands + server environment probes"
        lang = "php"
        tag = "webshell"
    strings:
        $x1 = /[^\w>:$]system\s*\(/ nocase
        $x2 = /passthru\s*\(/ nocase
        $x3 = /shell_exec\s*\(/ nocase
        $x4 = /[^\w>:$]exec\s*\(/ nocase
        $x5 = /[^\w>:$]popen\s*\(/ nocase
        $x6 = /proc_open\s*\(/ nocase
        $x7 = "pcntl_exec" nocase
        $c1 = /uname\s+-a/ nocase
        $c2 = "/etc/passwd" nocase
        $c3 = /netstat\s+-a/ nocase
        $c4 = /ps\s+-?aux/ nocase
        $c5 = "whoami" nocase
        $c6 = "/etc/shadow" nocase
        $c7 = /ls\s+-la/ nocase
        $c8 = /cat\s+\/etc\// nocase
        $c9 = /find\s+\/\s/ nocase
        $c10 = /\/proc\/(cpuinfo|version)/ nocase
        $c11 = "ipconfig" nocase
        $c12 = /net\s+user/ nocase
        $c13 = "tasklist" nocase
        $c14 = "cmd.exe" nocase
        $c15 = "/bin/sh" nocase
        $c16 = "/bin/bash" nocase
        $c17 = /wget\s+http/ nocase
        $c18 = /nc\s+-[lve]/ nocase
        $c19 = /perl\s+-e|perl\s+\/tmp/ nocase
        $e1 = "safe_mode" nocase
        $e2 = "disable_functions" nocase
        $e3 = "open_basedir" nocase
        $e4 = "posix_getpwuid" nocase
        $e5 = "posix_getgrgid" nocase
        $e6 = "php_uname" nocase
        $e7 = "getmyuid" nocase
        $e8 = "get_current_user" nocase
        $e9 = /back\s*-?connect/ nocase
        $e10 = /bind\s*(port|shell)/ nocase
        $e11 = /self\s*[-_]?(remove|delete|kill|destruct)/ nocase
        $e12 = "brute" nocase
        $e13 = "str_rot13" nocase
        $e14 = "move_uploaded_file" nocase
        $e15 = "fileperms" nocase
        $e16 = /set_time_limit\s*\(\s*0/ nocase
        $e17 = /error_reporting\s*\(\s*0/ nocase
        $e18 = /mysqli?_connect/ nocase
        $e19 = "fsockopen" nocase
        $e20 = "disk_free_space" nocase
        $input = /(\$_POST|\$_GET|\$_REQUEST|\$_COOKIE|\$_FILES)\b/ nocase
    condition:
        lang_php and
        filesize < 4MB and $input and any of ($x*) and 1 of ($c*) and 8 of ($c*, $e*)
}

rule php_command_form_shell
{
    meta:
        description = "PHP命令执行网页后门：页面提供命令输入框并把输入交给system/exec等函数执行，建议清理"
        handle = 1
        decode = 0
        author = "kx"
        date = "2026-12-17"
        parttern = "<input name=cmd> ... system($cmd)"
        lang = "php"
        tag = "webshell"
    strings:
        $exec_var = /[^\w>:$](system|passthru|shell_exec|exec|popen|proc_open)\s*\(\s*(@\s*)?"?\$\w+/ nocase
        $cmd_field = /name\s*=\s*\\?['"]?(cmd|command|execute|exec|cmdexec|shellcmd)\\?['"\s>]/ nocase
    condition:
        lang_php and
        filesize < 4MB and $exec_var and $cmd_field
}

rule php_hidden_code_function
{
    meta:
        description = "PHP混淆后门：拆分、倒序或编码隐藏eval/assert/create_function等函数名后调用，建议清理"
        handle = 1
        decode = 0
        author = "kx"
        date = "2026-12-17"
        parttern = "'ev'.'al' / strrev('tressa') / str_rot13('riny') / $f('$x', ...)"
        lang = "php"
        tag = "obfuscated"
    strings:
        $split = /['"](ev['"]\s*\.\s*['"]al|e['"]\s*\.\s*['"]val|eva['"]\s*\.\s*['"]l|as['"]\s*\.\s*['"]sert|ass['"]\s*\.\s*['"]ert|asse['"]\s*\.\s*['"]rt|a['"]\s*\.\s*['"]ssert|asser['"]\s*\.\s*['"]t)['".]/ nocase
        $lambda_by_var = /\$\w{1,20}(\('\$|\("\$)[a-z_]\w{0,10}(\s*,\s*\$\w{1,10}){0,3}['"]\s*,/
        $rot13 = /str_rot13\s*\(\s*['"](riny|nffreg|flfgrz|perngr_shapgvba|onfr64_qrpbqr|cnffgueh|furyy_rkrp)/ nocase
        $reversed = /strrev\s*\(\s*['"](tressa|lave|metsys|noitcnuf_etaerc|edoced_46esab|urhtssap|cexe_llehs|etalfnizg)['"]/ nocase
        $reversed_literal = /['"](tressa|lave|metsys|noitcnuf_etaerc|edoced_46esab|urhtssap|cexe_llehs|etalfnizg)['"]/ nocase
        $strrev_call = /strrev\s*\(/ nocase
        $b64_name = /['"](YXNzZXJ0|ZXZhbA|ZXZhbC|c3lzdGVt|Y3JlYXRlX2Z1bmN0aW9u|cGFzc3RocnU|c2hlbGxfZXhlYw|QGV2YWwo|QGFzc2VydC)/
    condition:
        lang_php and
        $split or $lambda_by_var or $rot13 or $reversed or $b64_name or ($reversed_literal and $strrev_call)
}

rule php_small_script_evaluates_input
{
    meta:
        description = "PHP一句话木马：小脚本读取请求内容并用eval执行变量或表达式，建议清理"
        handle = 1
        decode = 0
        author = "kx"
        date = "2026-12-17"
        parttern = "$a=$_POST['x']; eval($a)"
        lang = "php"
        tag = "webshell"
    strings:
        $src = /(\$_GET|\$_POST|\$_REQUEST|\$_COOKIE|\$_FILES|\$_SESSION)\b|\$_SERVER\s*\[\s*['"]HTTP_|getallheaders|php:\/\/input|['"](_POST|_GET|_REQUEST|_COOKIE)['"]/ nocase
        $eval = /[^\w>:$]eval\s*(\/\*[^*]{0,30}\*\/\s*)?\(\s*@?\s*[^\s'")]/ nocase
        $eval_interp = /[^\w>:$]eval\s*\(\s*"[^"\n]{0,40}\$[a-z_]/ nocase
        $eval_concat = /[^\w>:$]eval\s*\(\s*["'][^"'\n]{0,10}["']\s*\.\s*\$/ nocase
        $assert = /[^\w>:$]assert\s*\(\s*@?\s*\$\w+\s*\)/ nocase
        // a sink on a line that is a comment: not code
        $commented = /\n[ \t]*(\/\/|#|\*)[^\n]{0,200}[^\w>:$](eval|assert)\s*(\/\*[^*]{0,30}\*\/\s*)?\(/ nocase
    condition:
        lang_php and
        filesize < 8KB and $src and #eval + #eval_interp + #eval_concat + #assert > #commented
}

rule php_callback_runs_assert
{
    meta:
        description = "PHP一句话木马：把assert等代码执行函数作为回调，执行请求参数，建议清理"
        handle = 1
        decode = 0
        author = "kx"
        date = "2026-12-17"
        parttern = "call_user_func('assert', $_POST['x']) / array_map('ass\\x65rt', ...)"
        lang = "php"
        tag = "webshell"
    strings:
        $cb = /[(,]\s*['"]?(assert|ass\\x65rt|\\x61ssert|\\x61\\x73\\x73\\x65\\x72\\x74|create_function)['"]?\s*[,)]/ nocase
        $src = /(\$_GET|\$_POST|\$_REQUEST|\$_COOKIE|\$_SESSION)\b|\$_SERVER\s*\[\s*['"]HTTP_|getallheaders|php:\/\/input/ nocase
        $user = /(call_user_func(_array)?|array_map|array_filter|array_walk(_recursive)?|register_shutdown_function|register_tick_function|usort|uasort|uksort|forward_static_call(_array)?|array_reduce|iterator_apply|ob_start|array_intersect_u(key|assoc)|array_diff_u(key|assoc)|array_u(diff|intersect)(_u?assoc)?|fromCallable)\s*\(/ nocase
    condition:
        lang_php and
        filesize < 64KB and $cb and $src and $user
}

rule php_xor_built_name_called
{
    meta:
        description = "PHP混淆一句话木马：用字符串异或拼出函数或变量名后调用，建议清理"
        handle = 1
        decode = 0
        author = "kx"
        date = "2026-12-17"
        parttern = "$a = \"~+d()\" ^ \"!{+{}\"; ${$a}[...]"
        lang = "php"
        tag = "obfuscated"
    strings:
        $xor1 = "\"^\""
        $xor2 = "'^'"
        $xor3 = "\" ^ \""
        $xor4 = "' ^ '"
        $varvar = /\$\{\s*\$\w+\s*\}/
        $exec = /[^\w>:$](eval|assert)\s*\(/ nocase
    condition:
        lang_php and
        filesize < 4KB and any of ($xor*) and ($varvar or $exec)
}

rule php_junk_stripped_code_built
{
    meta:
        description = "PHP混淆后门：去除掺杂字符拼出代码，再经create_function等动态执行，建议清理"
        handle = 1
        decode = 0
        author = "kx"
        date = "2026-12-17"
        parttern = "$f=str_replace('x','','crxeate_fxunction'); $c=$f('', str_replace('J','',$a.$b.$c))"
        lang = "php"
        tag = "obfuscated"
    strings:
        $strip_join = /str_replace\s*\(\s*['"][^'"]{1,4}['"]\s*,\s*['"]['"]\s*,\s*\$\w+(\s*\.\s*\$\w+){2,}/
        $lambda_empty_args = /\$\w{1,20}\((''|""),\s*\$\w{1,20}\)/
    condition:
        lang_php and
        filesize < 64KB and any of them
}

rule php_decompressed_payload_evaluated
{
    meta:
        description = "PHP加密/压缩代码执行：base64解码并解压的内容存入变量后被eval执行，建议清理"
        handle = 1
        decode = 0
        author = "kx"
        date = "2026-12-17"
        parttern = "$x=gzinflate(base64_decode($info)); eval('?>'.$x)"
        lang = "php"
        tag = "obfuscated"
    strings:
        $eval_var = /[^\w>:$]eval\s*\(\s*(['"]\?>['"]\s*\.\s*)?@?\s*\$\w+\s*\)/ nocase
        $inflate = /(gzinflate|gzuncompress)\s*\(/ nocase
        $b64 = /base64_decode\s*\(/ nocase
        $b64_piece = /['"]_decode['"]|['"]base['"]\s*\./ nocase
    condition:
        lang_php and
        $eval_var and $inflate and ($b64 or $b64_piece)
}

rule php_small_script_dynamic_call
{
    meta:
        description = "PHP一句话木马：小脚本读取请求内容，并用变量函数或回调执行它，建议清理"
        handle = 1
        decode = 0
        author = "kx"
        date = "2026-12-17"
        parttern = "$f=$_GET['f']; $f($a) / array_map($a, (array)$_REQUEST['x'])"
        lang = "php"
        tag = "webshell"
    strings:
        $src = /(\$_GET|\$_POST|\$_REQUEST|\$_COOKIE|\$_SESSION)\b|\$_SERVER\s*\[\s*['"]HTTP_|getallheaders|php:\/\/input|['"](_POST|_GET|_REQUEST|_COOKIE)['"]/ nocase
        $dyncall = /\$[A-Za-z_]\w{0,15}\(\$[A-Za-z_]\w{0,15}\)/
        $dyncall_at = /\$[A-Za-z_]\w{0,15}\(@\$[A-Za-z_]\w{0,15}\)/
        // a helper that applies a callable it was given is ordinary code
        // "fu[n]ct[i]on" leaves the scanner the parameter names to anchor on,
        // not every "function"
        $callable_param = /fu[n]ct[i]on\s+\w+\s*\([^)]{0,120}(\$function|\$func|\$fn|\$callback|\$cb|\$callable|\$filter|\$handler)\b/ nocase
        $underscore_call = /\$_{1,4}\(\$_{0,4}\)/
        $cb_first = /(array_map|call_user_func(_array)?|register_tick_function|register_shutdown_function|forward_static_call(_array)?|fromCallable|iterator_apply|ob_start)\s*\(\s*\$[a-z]\w{0,20}(\[\d{1,3}\])?(\s*\.\s*(\$\w{1,20}(\[\d{1,3}\])?|['"]\w{1,10}['"])){0,6}\s*[,)]/ nocase
        $cb_later = /(array_filter|array_walk(_recursive)?|usort|uasort|uksort|array_reduce|array_(intersect|diff)_u(key|assoc)|array_u(intersect|diff)(_u?assoc)?)\s*\(([^;{}()]|\([^;{}()]{0,80}\)){0,200},\s*\$[a-z]\w{0,20}(\[\d{1,3}\])?(\s*\.\s*(\$\w{1,20}(\[\d{1,3}\])?|['"]\w{1,10}['"])){0,6}\s*(,[^;)]{0,20})?\)/ nocase
        $eval_dyn = /[^\w>:$](eval|assert)\s*\(\s*@?\$\w{1,20}\s*\(\s*@?\$/ nocase
        $assert_concat = /[^\w>:$]assert\s*\(\s*@?\$\w{1,20}\s*\.\s*\$/ nocase
        $assert_tail = /\.\s*['"](ssert|sert|ert)['"]\s*;/
        $xor_arg = /\$\w{1,20}\('[^'\n]{1,200}'\^'/
        $code_fragment = /['"][a-z_]{1,10}\(\$['"]/
        $eval_any = /[^\w>:$](eval|assert)\s*\(/ nocase
    condition:
        lang_php and
        filesize < 2KB and (($src and (any of ($underscore_call, $cb_first, $cb_later, $eval_dyn, $assert_concat) or (any of ($dyncall, $dyncall_at) and not $callable_param))) or $eval_dyn or $xor_arg or $underscore_call or ($code_fragment and $eval_any) or ($assert_tail and any of ($dyncall, $dyncall_at, $cb_first, $cb_later)))
}

rule php_lambda_from_payload
{
    meta:
        description = "PHP代码执行后门：用create_function把解码或远程获取的内容变成函数并调用，建议清理"
        handle = 1
        decode = 0
        author = "kx"
        date = "2026-12-17"
        parttern = "call_user_func(create_function(null, pack('H*', file_get_contents(...))))"
        lang = "php"
        tag = "webshell"
    strings:
        $call_lambda = /call_user_func(_array)?\s*\(\s*create_function\s*\(/ nocase
        $lambda_payload = /create_function\s*\([^,;]{0,40},\s*@?(\w{1,20}\s*\(\s*){0,2}(pack|base64_decode|gzinflate|gzuncompress|str_rot13|file_get_contents|hex2bin|(\$_POST|\$_GET|\$_REQUEST|\$_COOKIE))\s*[(\[]/ nocase
        $xpath_php = /php:function(String)?\s*\(\s*\\?['"](system|exec|passthru|shell_exec|assert|popen|proc_open)['"]/ nocase
    condition:
        lang_php and
        filesize < 256KB and any of them
}

rule php_persistent_self_deleting
{
    meta:
        description = "PHP不死马：删除自身后常驻运行，循环写回后门文件或拉取远程代码执行，建议清理"
        handle = 1
        decode = 0
        author = "kx"
        date = "2026-12-17"
        parttern = "ignore_user_abort(true); set_time_limit(0); unlink(__FILE__); while(1){ file_put_contents(...) / eval(...) }"
        lang = "php"
        tag = "backdoor"
    strings:
        $abort = /ignore_user_abort\s*\(\s*(true|1)?\s*\)/ nocase
        $limit = /set_time_limit\s*\(\s*0\s*\)/ nocase
        $unlink_self = /unlink\s*\(\s*(__FILE__|\$_SERVER\s*\[\s*['"](SCRIPT_FILENAME|PHP_SELF)['"]\s*\])/ nocase
        $loop = /while\s*\(\s*(1|true|\$\w+\s*=)/ nocase
        $write = /file_put_contents\s*\(|fwrite\s*\(|[^\w>:$]eval\s*\(/ nocase
    condition:
        lang_php and
        filesize < 16KB and $abort and $limit and $unlink_self and $loop and $write
}

rule php_one_liner_dropper
{
    meta:
        description = "网页后门投放脚本：把一句话木马代码写入文件或借SQL语句导出到网站目录，建议清理"
        handle = 1
        decode = 0
        author = "kx"
        date = "2026-12-17"
        parttern = "fwrite($fp, '<?php @eval($_POST[x]);?>') / SELECT '<? system($_GET[c]); ?>' INTO OUTFILE"
        lang = "php"
        tag = "dropper"
    strings:
        $one_liner = /<\?(php)?\s*@?(eval|assert|system|passthru|shell_exec)\s*\(\s*\\?(\$_POST|\$_GET|\$_REQUEST|\$_COOKIE)\s*\[/ nocase
        $write = /fwrite|fputs|file_put_contents|INTO\s+(OUT|DUMP)FILE|FileOutputStream|CreateTextFile|WriteAllText|StreamWriter/ nocase
    condition:
        lang_php and
        filesize < 1MB and $one_liner and $write
}

rule php_com_shell_object
{
    meta:
        description = "PHP命令执行后门：通过COM组件调用WScript.Shell或Shell.Application执行命令，建议清理"
        handle = 1
        decode = 0
        author = "kx"
        date = "2026-12-17"
        parttern = "new COM('WScript.Shell')->exec(...)"
        lang = "php"
        tag = "webshell"
    strings:
        $com = /new\s+COM\s*\(\s*['"](WScript\.Shell|Shell\.Application|WScript\.Network)['"]/ nocase
        $src = /(\$_GET|\$_POST|\$_REQUEST|\$_COOKIE)\b/ nocase
    condition:
        lang_php and
        filesize < 1MB and $com and $src
}

rule php_comment_split_code
{
    meta:
        description = "PHP混淆一句话木马：用大量内联注释打散代码躲避检测，建议清理"
        handle = 1
        decode = 0
        author = "kx"
        date = "2026-12-17"
        parttern = "@$_/*-/*-*/($/*-/*-*/{\"_P\"./*-/*-*/\"OS\"./*-/*-*/\"T\"}[...])"
        lang = "php"
        tag = "obfuscated"
    strings:
        $split = "/*-/*-*/"
        $exec = /[^\w>:$](eval|assert)\s*\(|\$_\s*\(|\$\{/
    condition:
        lang_php and
        filesize < 64KB and ((#split >= 3 and $exec) or #split >= 6)
}

rule php_long_encoded_payload
{
    meta:
        description = "PHP加密后门：对上千字符的编码数据解码（base64、gzinflate、str_rot13等）并动态执行，建议清理"
        handle = 1
        decode = 0
        author = "kx"
        date = "2026-12-17"
        parttern = "base64_decode('<1000+ encoded characters>') ... eval / create_function / $f($x)"
        lang = "php"
        tag = "obfuscated"
    strings:
        $blob = /(base64_decode|gzinflate|gzuncompress|str_rot13|convert_uudecode|hex2bin|strrev|urldecode|rawurldecode)\s*\(\s*['"][A-Za-z0-9+\/=\\%\s]{1000}/ nocase
        $run = /[^\w>:$](eval|assert|create_function|preg_replace)\s*\(/ nocase
        $dyn = /\$[A-Za-z_]\w{0,15}\(\$/
    condition:
        lang_php and
        $blob and ($run or $dyn)
}

rule php_name_stripped_lambda_call
{
    meta:
        description = "PHP混淆后门：用str_replace去除掺杂字符拼出函数名，再以变量函数创建并执行解码出的代码，建议清理"
        handle = 1
        decode = 0
        author = "kx"
        date = "2026-12-17"
        parttern = "$f=str_replace('ti','','tistittirti_rtietipltiatice'); $g=$h('', $d(...)); $g();"
        lang = "php"
        tag = "obfuscated"
    strings:
        $strip_name = /=\s*str_replace\s*\(\s*['"][^'"]{1,6}['"]\s*,\s*['"]['"]\s*,\s*['"][A-Za-z0-9_]{10,60}['"]\s*\)/
        $lambda_call = /\$\w{1,20}\s*\(\s*(''|"")\s*,\s*\$\w{1,20}\s*\(/
    condition:
        lang_php and
        filesize < 64KB and $strip_name and $lambda_call
}

rule php_reverse_shell
{
    meta:
        description = "PHP反弹/绑定shell：打开网络连接并把交互式shell的输入输出接到该连接上，建议清理"
        handle = 1
        decode = 0
        author = "kx"
        date = "2026-12-17"
        parttern = "fsockopen / stream_socket_server ... proc_open('/bin/sh -i', pipes) relayed to the socket"
        lang = "php"
        tag = "backdoor"
    strings:
        $sock = /(fsockopen|pfsockopen|stream_socket_server|stream_socket_client|socket_create)\s*\(/ nocase
        $shell = /\/bin\/(ba)?sh\s+-i\b/
        $run = /(proc_open|popen|shell_exec|passthru|[^\w>:$]system|[^\w>:$]exec)\s*\(/ nocase
    condition:
        lang_php and
        filesize < 256KB and $sock and $shell and $run
}

rule php_xslt_php_callback
{
    meta:
        description = "PHP后门：通过XSLT样式表调用PHP函数执行assert/system等代码，建议清理"
        handle = 1
        decode = 0
        author = "kx"
        date = "2026-12-17"
        parttern = "registerPHPFunctions() + <xsl:value-of select=\"php:function('assert', ...)\"/>"
        lang = "php"
        tag = "webshell"
    strings:
        $register = "registerPHPFunctions" nocase
        $call = /:function\s*\(\s*\\?['"](assert|eval|system|exec|passthru|shell_exec|popen|proc_open|create_function|call_user_func)\\?['"]/ nocase
    condition:
        lang_php and
        filesize < 64KB and $register and $call
}

rule php_decoded_name_dynamic_call
{
    meta:
        description = "PHP混淆后门：自带chr/hexdec解码函数还原函数名与代码，再用变量函数调用，建议清理"
        handle = 1
        decode = 0
        author = "kx"
        date = "2026-12-17"
        parttern = "(@$_=dec('6A767C68')).@$_(dec('6776666E2867...'))"
        lang = "php"
        tag = "obfuscated"
    strings:
        $decoder = /chr\s*\(\s*(hexdec|bindec|octdec)\s*\(\s*substr\s*\(/ nocase
        $call = /@\$\w{0,20}\s*\(/
    condition:
        lang_php and
        filesize < 16KB and $decoder and $call
}

rule php_packed_function_names
{
    meta:
        description = "PHP混淆后门：用pack()从字符码拼出函数名，存入数组后以变量函数调用，建议清理"
        handle = 1
        decode = 0
        author = "kx"
        date = "2026-12-17"
        parttern = "$GLOBALS = array('c' => pack('c*', 99, 97, 108, ...)); $GLOBALS['c'](...)"
        lang = "php"
        tag = "obfuscated"
    strings:
        $pack = /c\*['"]\s*,\s*(0x[0-9A-Fa-f]{2}|\d{2,3})\s*,\s*(0x[0-9A-Fa-f]{2}|\d{2,3})\s*,/
        $call = /\$GLOBALS\s*\[\s*['"]\w{1,12}['"]\s*\]\s*\(/
    condition:
        lang_php and
        filesize < 64KB and #pack >= 3 and $call
}

rule php_request_keyed_decrypt_executed
{
    meta:
        description = "PHP加密后门：以请求中的口令逐字节解密并解压内嵌代码，再动态执行，建议清理"
        handle = 1
        decode = 0
        author = "kx"
        date = "2026-12-17"
        parttern = "$k=$_COOKIE['k']; $d[$i]=chr((ord($d[$i])-ord($k[$i]))%256); $f=create_function('',gzinflate($d)); $f();"
        lang = "php"
        tag = "obfuscated"
    strings:
        $src = /(\$_POST|\$_GET|\$_REQUEST|\$_COOKIE|\$_SERVER)\s*\[/
        $bytewise = /chr\s*\(\s*\(?\s*ord\s*\(\s*\$\w+\s*\[\s*\$\w+\s*\]\s*\)\s*[-+^]\s*ord\s*\(\s*\$\w+\s*\[/ nocase
        $inflate = /(gzinflate|gzuncompress|gzdecode)\s*\(/ nocase
        $run = /create_function\s*\(\s*(''|"")\s*,\s*\$\w+|[^\w>:$](eval|assert)\s*\(\s*@?\$\w+\s*\)/ nocase
    condition:
        lang_php and
        filesize < 256KB and $src and $bytewise and $inflate and $run
}

rule php_script_engine_extension
{
    meta:
        description = "PHP后门：通过Perl/Python扩展对象或COM的WScript.Shell执行命令或代码，建议清理"
        handle = 1
        decode = 0
        author = "kx"
        date = "2026-12-17"
        parttern = "$perl = new Perl(); $perl->eval(...) / python_eval(...) / new COM('WScript.Shell')"
        lang = "php"
        tag = "webshell"
    strings:
        $perl = /new\s+perl\s*\(\s*\)/ nocase
        $perl_eval = /->\s*eval\s*\(/ nocase
        $python = /python_(eval|exec|run)\s*\(/ nocase
        $com = /new\s+COM\s*\(\s*["']\s*(WScript\.Shell|Shell\.Application|WScript\.Network)/ nocase
        $com_any = /new\s+COM\s*\(/ nocase
        $com_exec = /->\s*(exec|run|ShellExecute)\s*\(/ nocase
    condition:
        lang_php and
        filesize < 1MB and (($perl and $perl_eval) or $python or $com or ($com_any and $com_exec and filesize < 64KB))
}

rule php_embedded_native_backdoor
{
    meta:
        description = "PHP后门：内嵌base64编码的C/Perl/Python反弹或端口绑定程序或可执行文件，写出后执行，建议清理"
        handle = 1
        decode = 0
        author = "kx"
        date = "2026-12-17"
        parttern = "$back_connect = \"I2luY2x1ZGUg...\" (#include ...) / \"IyEvdXNyL2Jpbi9wZXJs\" (#!/usr/bin/perl) / \"f0VMRg...\" (ELF) / \"TVqQAA...\" (PE) + fwrite/exec"
        lang = "php"
        tag = "webshell"
    strings:
        $c_src = /["']I2luY2x1ZGUg[A-Za-z0-9+\/]{20}/
        // ELF and PE executables, encoded once or twice
        $native = /["'](f0VMRg[EI]B|ZjBWTVJn|TV(qQ|pQ)AA|VFZxUUFB|VFZwUUFB)[A-Za-z0-9+\/]{20}/
        $shebang = /["']IyEvdXNyL2Jpbi9(wZXJs|weXRob2)|["']IyEvYmluL3No/
        $c_plain = /#include\s*<(sys\/socket|netinet\/in|arpa\/inet)\.h>/
        $perl_plain = /socket\s*\(\s*\w{1,10}\s*,\s*PF_INET\s*,/
        $python_plain = /socket\.socket\s*\(\s*socket\.AF_INET/
        $write = /(fwrite|fputs|file_put_contents)\s*\(/ nocase
        $run = /[^\w>:$](system|passthru|shell_exec|exec|popen|proc_open)\s*\(/ nocase
    condition:
        lang_php and
        filesize < 2MB and ($c_src or $native or $shebang or $c_plain or $perl_plain or $python_plain) and ($write or $run)
}

rule php_hidden_command_or_bitwise_code
{
    meta:
        description = "PHP混淆后门：命令执行函数的参数是解码出来的隐藏命令，或代码由大量字符串位运算拼出，建议清理"
        handle = 1
        decode = 0
        author = "kx"
        date = "2026-12-17"
        parttern = "system(base64_decode(\"...\")) / $a='..'^XYZ;$b=\"..\"|'..';... $a($b)"
        lang = "php"
        tag = "obfuscated"
    strings:
        $hidden_cmd = /[^\w>:$](system|passthru|shell_exec|exec|popen|proc_open)\s*\(\s*@?(base64_decode|gzinflate|gzuncompress|str_rot13|strrev|hex2bin|convert_uudecode)\s*\(/ nocase
        $b1 = "'^"
        $b2 = "\"^"
        $b3 = "'|"
        $b4 = "\"|"
        $b5 = "'&"
        $b6 = "\"&"
        $vc1 = /\$[A-Za-z_]\w{0,40}\(\$/
        $vc2 = /\$[A-Za-z_]\w{0,40}\('/
        $vc3 = /\$[A-Za-z_]\w{0,40}\(\)/
        $vc4 = /\$[A-Za-z_]\w{0,40}\("/
    condition:
        lang_php and
        ($hidden_cmd or (filesize < 16KB and (#b1 + #b2 + #b3 + #b4 + #b5 + #b6) >= 10 and any of ($vc*)))
}

rule php_name_built_from_pieces
{
    meta:
        description = "PHP混淆后门：函数名由字符串碎片、字符串下标或异或拼出后调用，建议清理"
        handle = 1
        decode = 0
        author = "kx"
        date = "2026-12-17"
        parttern = "$f = \"c\".\"o\".\"p\".\"y\"; $f(...) / $O0O{4}.$O0O{9}... / '..'^\"\\x..\""
        lang = "php"
        tag = "obfuscated"
    strings:
        $pieces_sq = /['"][a-z_0-9]{1,3}'\.'[a-z_0-9]{1,3}'\.'[a-z_0-9]{1,3}'\.'[a-z_0-9]{1,3}['"]/ nocase
        $pieces_dq = /['"][a-z_0-9]{1,3}"\."[a-z_0-9]{1,3}"\."[a-z_0-9]{1,3}"\."[a-z_0-9]{1,3}['"]/ nocase
        $pieces_sp = /['"][a-z_0-9]{1,3}['"] \. ['"][a-z_0-9]{1,3}['"] \. ['"][a-z_0-9]{1,3}['"] \. ['"][a-z_0-9]{1,3}['"]/ nocase
        $picks = /\$\w{1,40}\{\d{1,3}\}\.\$\w{1,40}\{\d{1,3}\}\.\$\w{1,40}\{\d{1,3}\}/
        $xor1 = /=\s*'[^'\n]{3,60}'\^"(\\x[0-9a-fA-F]{1,2}|[^"\n]){3,60}"\s*;/
        $xor2 = /=\s*"[^"\n]{3,60}"\^'[^'\n]{3,60}'\s*;/
        $xor3 = /=\s*'[^'\n]{3,60}'\^'[^'\n]{3,60}'\s*;/
        $vc1 = /\$[A-Za-z_]\w{0,40}\(\$/
        $vc2 = /\$[A-Za-z_]\w{0,40}\('/
        $vc4 = /\$[A-Za-z_]\w{0,40}\("/
        $vc3 = /\$[A-Za-z_]\w{0,40}\(\)/
        $b64_pieces = /base64_decode\s*\(\s*['"][A-Za-z0-9+\/=]{1,10}['"]\s*\.\s*['"][A-Za-z0-9+\/=]{1,10}['"]/ nocase
    condition:
        lang_php and
        filesize < 512KB and ((any of ($pieces*, $picks, $xor*) and any of ($vc*)) or #b64_pieces >= 3)
}

rule php_remote_or_hidden_code_run
{
    meta:
        description = "PHP后门：执行从网络连接读取的代码、以字符串名回调eval/assert/命令函数，或写出并包含十六进制打包的代码，建议清理"
        handle = 1
        decode = 0
        author = "kx"
        date = "2026-12-17"
        parttern = "$b = socket_read(...); eval($b) / call_user_func('assert', ...) / eval(\"?\".\">$code\") / fputs(fopen(pack(\"H*\",...)))"
        lang = "php"
        tag = "webshell"
    strings:
        $net1 = /socket_read\s*\(/ nocase
        $net2 = /stream_socket_client\s*\(/ nocase
        $net3 = /fsockopen\s*\(/ nocase
        $net4 = /file_get_contents\s*\(\s*["'](https?|ftp):\/\// nocase
        $net5 = /curl_exec\s*\(/ nocase
        $eval_var = /[^\w>:$](eval|assert)\s*\(\s*@?\$\w{1,30}\s*\)/ nocase
        $named_sink = /[^\w>:$](call_user_func(_array)?|array_map|register_shutdown_function|register_tick_function|array_filter|array_walk|usort|uasort|uksort)\s*\([^;\n]{0,60}['"](eval|assert|system|exec|shell_exec|passthru|popen|proc_open|create_function)['"]/ nocase
        $split_close_tag = /[^\w>:$]eval\s*\(\s*["']\?["']\s*\.\s*["']>/ nocase
        $hex_pack_io = /(fputs|fwrite|file_put_contents|fopen|include|require)(_once)?\s*\(\s*[^;\n]{0,40}pack\s*\(\s*["']H\*["']/ nocase
    condition:
        lang_php and
        ($named_sink or $split_close_tag or $hex_pack_io or (filesize < 4KB and $eval_var and any of ($net*) and not php_declares_class_body))
}

rule php_command_function_fallback
{
    meta:
        description = "PHP命令执行后门：依次探测exec、system、shell_exec、passthru等可用的命令执行函数，建议清理"
        handle = 1
        decode = 0
        author = "kx"
        date = "2026-12-17"
        parttern = "if(function_exists('exec')) ... elseif(function_exists('shell_exec')) ... elseif(function_exists('system'))"
        lang = "php"
        tag = "webshell"
    strings:
        $probe = /(function_exists|is_callable)\s*\(\s*['"](exec|system|shell_exec|passthru|popen|proc_open)['"]/ nocase
    condition:
        lang_php and
        #probe >= 3
}

rule php_small_script_request_to_sink
{
    meta:
        description = "PHP小马：小脚本读取请求参数（可经中间变量或包装函数）并交给代码或命令执行函数，建议清理"
        handle = 1
        decode = 0
        author = "kx"
        date = "2026-12-17"
        parttern = "$c = $_GET['cmd']; system($c); / function ex($x){exec($x);} ex($_POST['p']);"
        lang = "php"
        tag = "webshell"
    strings:
        $src = /(\$_GET|\$_POST|\$_REQUEST|\$_COOKIE|\$_FILES)\b|\$_SERVER\s*\[\s*['"]HTTP_|\$\{\s*['"](_GET|_POST|_REQUEST|_COOKIE)|\$GLOBALS\s*\[\s*['"](_GET|_POST|_REQUEST|_COOKIE)|php:\/\/input|getallheaders\s*\(/ nocase
        $cmd = /[^\w>:$](system|passthru|shell_exec|exec|popen|proc_open|pcntl_exec|expect_popen)\s*\(\s*(@\s*)?(\$|"[^"\n]{0,80}(\$|"\s*\.)|'[^'\n]{0,80}'\s*\.|\(|[a-z_]\w*\s*\()/ nocase
        $code = /[^\w>:$](eval|create_function)\s*\(\s*(@\s*)?["'$(a-z]/ nocase
        $callback = /[^\w>:$](call_user_func(_array)?|array_map|register_shutdown_function|register_tick_function|function_exists)\s*\(\s*(@\s*)?(\$_|['"]\w{1,20}['"]\s*\.\s*\$_|(base64_decode|str_rot13|strrev|gzinflate|gzuncompress|hex2bin|urldecode|rawurldecode|trim|stripslashes)\s*\(\s*@?\$)/ nocase
        $assert = /[^\w>:$]assert\s*\(\s*(@\s*)?(\$\w+(\s*\[[^\]\n]{1,40}\])?\s*\)|(base64_decode|gzinflate|gzuncompress|str_rot13|strrev|stripslashes|urldecode|rawurldecode|hex2bin|trim)\s*\()/ nocase
        $tick = /(=|echo|print|return|\.|;|\{|\n)\s*`\$[a-z_]\w{0,30}(\s*\[[^\]`\n]{1,30}\])?\s*[`\s;|&>2]/ nocase
        $callback_later = /[^\w>:$](usort|uasort|uksort|array_filter|array_walk|array_reduce)\s*\([^,()\n]{1,60},\s*@?(base64_decode|str_rot13|strrev|gzinflate|hex2bin|urldecode|rawurldecode|trim|stripslashes)\s*\(\s*@?\$/ nocase
        // a sink on a line that is a comment: not code
        $commented = /\n[ \t]*(\/\/|#|\*)[^\n]{0,200}[^\w>:$](eval|assert|create_function|system|passthru|shell_exec|exec|popen|proc_open|pcntl_exec|expect_popen)\s*\(/ nocase
    condition:
        lang_php and
        filesize < 4KB and $src and (#cmd + #code + #assert > #commented or $tick or $callback or $callback_later) and not php_declares_class_body
}

rule php_log_wiper
{
    meta:
        description = "PHP后门：执行清除系统日志或命令历史的命令以掩盖入侵痕迹，建议清理"
        handle = 1
        decode = 0
        author = "kx"
        date = "2026-12-17"
        parttern = "system('find / -name *.bash_history -exec rm -rf {} \\;') / unset HISTFILE / rm -rf /var/log/..."
        lang = "php"
        tag = "webshell"
    strings:
        $run = /[^\w>:$](system|passthru|shell_exec|exec|popen|proc_open)\s*\(/ nocase
        $w1 = /rm\s+-[rRf]{1,3}\s+[^'"\n;]{0,60}(\/var\/log|bash_history|\/wtmp|\/lastlog|\/utmp|\/var\/adm)/
        $w2 = /find\s+\/[^'"\n]{0,20}\s-name\s+[^'"\n]{1,40}-exec\s+rm\b/
        $w3 = /unset\s+HISTFILE|HISTFILE=\/dev\/null|history\s+-c\b/
        $w4 = /(>|cat\s+\/dev\/null\s*>)\s*\/var\/log\/(wtmp|lastlog|utmp|secure|messages|auth\.log|httpd|apache)/
    condition:
        lang_php and
        filesize < 256KB and $run and any of ($w*)
}

rule php_command_wrapper_script
{
    meta:
        description = "PHP命令执行后门：小脚本只包含一个把参数交给命令执行函数并返回输出的函数，建议清理"
        handle = 1
        decode = 0
        author = "kx"
        date = "2026-12-17"
        parttern = "function x($cmd){ ob_start(); system($cmd); $r = ob_get_contents(); ... return $r; }"
        lang = "php"
        tag = "webshell"
    strings:
        $func = /function\s+\w{1,40}\s*\(\s*\$\w{1,20}/ nocase
        $run = /[^\w>:$](system|passthru|shell_exec|exec|popen|proc_open)\s*\(\s*\$\w{1,20}\s*[,)]/ nocase
        $ret = /return\s+\$\w{1,20}\s*;/ nocase
    condition:
        lang_php and
        filesize < 1KB and $func and $run and $ret and not php_declares_class
}

rule php_fetched_code_evaluated
{
    meta:
        description = "PHP后门：执行从文件或远程地址读取的代码，建议清理"
        handle = 1
        decode = 0
        author = "kx"
        date = "2026-12-17"
        parttern = "eval(file_get_contents(...)) / $d = @file_get_contents($url); ... eval($s)"
        lang = "php"
        tag = "webshell"
    strings:
        $direct = /[^\w>:$](eval|assert)\s*\(\s*@?(file_get_contents|stream_get_contents|fread|curl_exec|gzinflate\s*\(\s*@?file_get_contents)\s*\(/ nocase
        $fetch = /=\s*@?file_get_contents\s*\(\s*\$\w+\s*\)/ nocase
        $eval_var = /[^\w>:$]eval\s*\(\s*@?\$\w{1,30}\s*\)/ nocase
    condition:
        lang_php and
        (($direct and filesize < 64KB) or (filesize < 1KB and $fetch and $eval_var and not php_declares_class))
}

rule php_magic_method_eval
{
    meta:
        description = "PHP反序列化后门：析构等魔术方法执行对象属性中的代码，建议清理"
        handle = 1
        decode = 0
        author = "kx"
        date = "2026-12-17"
        parttern = "function __destruct(){ eval($this->var); }"
        lang = "php"
        tag = "webshell"
    strings:
        $magic = /function\s+__(destruct|wakeup|toString|get|set|call|invoke)\s*\([^)]{0,40}\)\s*\{[^}]{0,200}[^\w>:$](eval|assert)\s*\(\s*@?\$this\s*->/ nocase
    condition:
        lang_php and
        filesize < 64KB and $magic
}

rule php_spawns_shell
{
    meta:
        description = "PHP后门：小脚本直接启动系统shell，建议清理"
        handle = 1
        decode = 0
        author = "kx"
        date = "2026-12-17"
        parttern = "exec(\"/bin/sh\") / $e = \"/bin/sh\"; popen(\"$e\", \"r\")"
        lang = "php"
        tag = "webshell"
    strings:
        $direct = /[^\w>:$](system|passthru|shell_exec|exec|popen|proc_open|pcntl_exec)\s*\(\s*["']\/bin\/(ba)?sh( -i)?["']/ nocase
        $var = /=\s*["']\/bin\/(ba)?sh( -i)?["']\s*;/
        $run = /[^\w>:$](system|passthru|shell_exec|exec|popen|proc_open|pcntl_exec)\s*\(\s*["']?\$/ nocase
    condition:
        lang_php and
        filesize < 1KB and ($direct or ($var and $run))
}

rule php_base64_named_file_code
{
    meta:
        description = "PHP后门：以base64隐藏的文件名写出或包含代码文件，建议清理"
        handle = 1
        decode = 0
        author = "kx"
        date = "2026-12-17"
        parttern = "fputs(fopen(base64_decode('...'), 'w'), ...) / include(base64_decode('...'))"
        lang = "php"
        tag = "webshell"
    strings:
        $inc = /(include|require)(_once)?\s*\(?\s*base64_decode\s*\(/ nocase
        $write = /(fputs|fwrite)\s*\(\s*fopen\s*\(\s*base64_decode\s*\(/ nocase
    condition:
        lang_php and
        filesize < 256KB and any of them
}

rule php_name_pieces_in_constants
{
    meta:
        description = "PHP后门：用常量保存危险函数名的片段再拼接调用，建议清理"
        handle = 1
        decode = 0
        author = "kx"
        date = "2026-12-17"
        parttern = "define('A','call'); define('B','user'); define('C','func'); $f = sprintf('%s_%s_%s',A,B,C);"
        lang = "php"
        tag = "webshell"
    strings:
        $piece = /define\s*\(\s*['"]\w{1,8}['"]\s*,\s*['"](call|user|func|create|function|file|get|put|contents|pack|base64|decode|eval|assert|exec|system|shell|passthru|gzinflate|rot13)['"]\s*\)/ nocase
        // the pieces joined into a name
        $join = /(sprintf\s*\(\s*['"]%s_%s|implode\s*\(\s*['"]_['"])/ nocase
    condition:
        lang_php and
        filesize < 64KB and #piece >= 4 and $join
}

rule php_decoded_element_evaluated
{
    meta:
        description = "PHP一句话木马：小脚本解码数组元素后交给eval/assert执行，建议清理"
        handle = 1
        decode = 0
        author = "kx"
        date = "2026-12-17"
        parttern = "$code = base64_decode($_GP['eval']); eval($code);"
        lang = "php"
        tag = "webshell"
    strings:
        $dec = /\$\w{1,30}\s*=\s*@?(base64_decode|str_rot13|gzinflate|hex2bin)\s*\(\s*\$\w{1,30}\s*\[\s*['"]\w{1,30}['"]\s*\]\s*\)\s*;/ nocase
        $eval_var = /[^\w>:$](eval|assert)\s*\(\s*@?\$\w{1,30}\s*\)/ nocase
    condition:
        lang_php and
        filesize < 2KB and $dec and $eval_var
}

rule php_tiny_request_array_callback
{
    meta:
        description = "PHP一句话木马：小脚本把请求参数数组交给以字符串指定的回调函数，建议清理"
        handle = 1
        decode = 0
        author = "kx"
        date = "2026-12-17"
        parttern = "array_map('<name>', (array)$_REQUEST['x'])"
        lang = "php"
        tag = "webshell"
    strings:
        $cb = /[^\w>:$](array_map|array_filter|array_walk|call_user_func_array)\s*\(\s*['"][\w\\]{1,30}['"]\s*,\s*\(\s*array\s*\)\s*(\$_REQUEST|\$_POST|\$_GET|\$_COOKIE)\b/ nocase
        // sanitising callbacks are what ordinary pages pass
        $safe = /(array_map|array_filter|array_walk|call_user_func_array)\s*\(\s*['"](int|intval|absint|trim|rtrim|ltrim|strval|floatval|boolval|htmlspecialchars|htmlentities|strip_tags|stripslashes|addslashes|urldecode|rawurldecode|sanitize_\w+|esc_\w+|strtolower|strtoupper|is_numeric|basename)['"]/ nocase
    condition:
        lang_php and
        filesize < 1KB and $cb and not $safe
}

rule php_callback_given_sink_name
{
    meta:
        description = "PHP回调后门：把eval/assert或命令执行函数作为回调交给filter_var、ob_start、集合比较等函数，由请求数据触发，建议清理"
        handle = 1
        decode = 0
        author = "kx"
        date = "2026-12-17"
        parttern = "filter_var($_REQUEST['x'], FILTER_CALLBACK, array('options' => 'assert')) / ob_start('system'); echo $_GET['c']; / array_map('a'.'s'.'s'.'e'.'r'.'t', ...)"
        lang = "php"
        tag = "webshell"
    strings:
        $filter = /filter_var(_array)?\s*\([^;]{0,300}FILTER_CALLBACK[^;]{0,200}['"]options['"]\s*=>\s*(['"]\s*(assert|eval|system|exec|shell_exec|passthru|popen|proc_open|pcntl_exec|create_function)\s*['"]|@?(\$_GET|\$_POST|\$_REQUEST|\$_COOKIE)\b)/ nocase
        $ob_start = /ob_start\s*\(\s*['"]\s*(assert|system|exec|shell_exec|passthru|popen)\s*['"]/ nocase
        $set_func = /[^\w>:$](array_(diff|intersect)_u(key|assoc)|array_u(diff|intersect)(_u?assoc)?|uasort|uksort|usort|array_walk|array_filter|array_reduce)\s*\([^;]{1,200},\s*['"]\s*(assert|system|exec|shell_exec|passthru|create_function)\s*['"]\s*\)/ nocase
        // the callback's name glued from short pieces: 'a'.'s'.'s'.'e'.'r'.'t'
        $pieces = /(array_map|call_user_func(_array)?|array_filter|array_walk|array_reduce|usort|uasort|uksort|register_shutdown_function|register_tick_function|ob_start|iterator_apply)\s*\(\s*['"]\w{1,3}['"]\s*\.\s*['"]\w{1,3}['"]\s*\.\s*['"]\w{1,3}['"]/ nocase
        // the callback's name decoded or reversed on the spot
        $decoded = /[^\w>:$](array_map|call_user_func(_array)?|register_shutdown_function|register_tick_function|forward_static_call(_array)?|ob_start)\s*\(\s*@?(strrev|substr_replace|base64_decode|str_rot13|hex2bin|gzinflate|gzuncompress|convert_uudecode|pack)\s*\(/ nocase
        $input = /(\$_GET|\$_POST|\$_REQUEST|\$_COOKIE)\b/ nocase
    condition:
        lang_php and
        ($filter or (($ob_start or $set_func or $pieces or $decoded) and $input))
}

rule php_decoder_call_evaluated
{
    meta:
        description = "PHP加密代码执行：eval/assert执行变量函数（名称多以转义字符串隐藏）解码出的长编码串，建议清理"
        handle = 1
        decode = 0
        author = "kx"
        date = "2026-12-17"
        parttern = "$v = \"\\142\\x61\\163...\"; @eval($v(\"<long base64>\")) / eval($a($b($p))) / include 'data://text/plain;base64,...'"
        lang = "php"
        tag = "obfuscated"
    strings:
        // eval of a variable function (or a $GLOBALS entry) applied, once or
        // nested, to a long encoded literal: the wrapper of packed files of
        // any size
        $blob = /[^\w>:$](eval|assert)\s*\(\s*@?(\$(\w{1,40}|GLOBALS\s*\[[^\]]{1,40}\])\s*\(\s*@?){1,3}["'][A-Za-z0-9+\/=\r\n]{200}/ nocase
        // "?>" glued to a decoder's output in parentheses
        $closed_decode = /[^\w>:$](eval|assert)\s*\(\s*["']\?>["']\s*\.\s*\(\s*@?(base64_decode|gzinflate|gzuncompress|gzdecode|str_rot13|strrev)\s*\(/ nocase
        // identifier soup: functions called through names that a $GLOBALS
        // table decodes from another $GLOBALS entry
        $globals_table = /\$GLOBALS\s*\[\s*\$GLOBALS\s*\[\s*['"]\w{1,40}['"]\s*\]\s*\(/
        // the same with the blob in a variable: eval($k($b($p)))
        $var_blob = /[^\w>:$](eval|assert)\s*\(\s*@?(\$\w{1,40}\s*\(\s*@?){1,3}\$\w{1,40}\s*\)/ nocase
        // code included from a data: URL written into the file
        $data_url = /(include|require)(_once)?\s*\(?\s*["']data:(\/\/)?[^"'\n]{0,40};base64,/ nocase
    condition:
        lang_php and
        ($blob or $var_blob or $data_url or $closed_decode or #globals_table >= 3)
}

rule php_chr_run_executed
{
    meta:
        description = "PHP混淆后门：由一长串chr(n)或从字母表逐个取出的字符拼出的代码或函数名被执行，建议清理"
        handle = 1
        decode = 0
        author = "kx"
        date = "2026-12-17"
        parttern = "$s = chr(101).chr(118).chr(97)...; eval($s) / $f = $a[32].$a[7].$a[8]...; $f(...)"
        lang = "php"
        tag = "obfuscated"
    strings:
        $run = /chr\s*\(\s*\d{1,3}\s*\)(\s*\.\s*chr\s*\(\s*\d{1,3}\s*\)){7}/ nocase
        // characters picked one by one from an alphabet string
        $picks = /\[\d{1,3}\](\.\$\w{1,40}\[\d{1,3}\]){7}/
        $picks_spaced = /\[\d{1,3}\]( \. \$\w{1,40}\[\d{1,3}\]){7}/
        $eval = /[^\w>:$](eval|assert|create_function)\s*\(\s*@?\$\w{1,40}/ nocase
        $call = /\$[A-Za-z_]\w{0,40}\(\$/
    condition:
        lang_php and
        ($run or $picks or $picks_spaced) and ($eval or (filesize < 64KB and $call))
}

rule php_dynamic_superglobal_name
{
    meta:
        description = "PHP混淆后门：以拼接或转义字符串构造超全局变量名（如${'_'.$_}、${\"_\\x50...\"}）取请求数据并调用，建议清理"
        handle = 1
        decode = 0
        author = "kx"
        date = "2026-12-17"
        parttern = "${'_'.$_}['_'](${'_'.$_}['__']) / $f(${\"_\\x50\\x4f\\x53\\x54\"}['a'])"
        lang = "php"
        tag = "obfuscated"
    strings:
        $concat_call = /\$\{\s*['"]_['"]\s*\.\s*\$\w{0,20}\s*\}\s*\[[^\]\n]{1,30}\]\s*\(/
        $escaped = /\$\{\s*["']_[A-Z]{0,5}(\\x[0-9a-fA-F]{2}|\\[0-7]{2,3})[A-Z\\x0-9a-fA-F]{0,30}["']\s*\}\s*\[/
        $var_call = /\$\w{1,40}\s*\(\s*@?\$\{/
    condition:
        lang_php and
        ($concat_call or (filesize < 64KB and $escaped and $var_call))
}

rule php_request_data_written_to_request_path
{
    meta:
        description = "PHP写马后门：把请求内容（常经十六进制或URL解码）写入请求指定的文件，或把上传文件存到请求指定的目录，建议清理"
        handle = 1
        decode = 0
        author = "kx"
        date = "2026-12-17"
        parttern = "file_put_contents($_POST['f'], $_POST['c']) / fwrite(fopen($p,'w'), chr(hexdec(...))) with $p = $_POST[...] / move_uploaded_file($_FILES[..]['tmp_name'], $_GET['to'])"
        lang = "php"
        tag = "webshell"
    strings:
        $fpc = /file_put_contents\s*\(\s*@?(\$_GET|\$_POST|\$_REQUEST|\$_COOKIE)\s*\[[^\]\n]{1,40}\]\s*,\s*@?((base64_decode|urldecode|rawurldecode|hex2bin|stripslashes|gzinflate|str_rot13)\s*\(\s*@?)?(\$_GET|\$_POST|\$_REQUEST|\$_COOKIE)\b/ nocase
        $fopen_req = /fopen\s*\(\s*@?(\$_GET|\$_POST|\$_REQUEST|\$_COOKIE)\s*\[[^\]\n]{1,40}\]\s*,\s*["'][wax]/ nocase
        $fwrite_req = /(fwrite|fputs)\s*\(\s*\$\w{1,30}\s*,\s*@?((base64_decode|urldecode|rawurldecode|hex2bin|stripslashes|gzinflate|str_rot13)\s*\(\s*@?)?(\$_GET|\$_POST|\$_REQUEST|\$_COOKIE)\b/ nocase
        $upload_req = /(move_uploaded_file|copy)\s*\(\s*\$_FILES\s*\[[^\]\n]{1,40}\]\s*\[\s*['"]tmp_name['"]\s*\]\s*,\s*@?(\$_GET|\$_POST|\$_REQUEST|\$_COOKIE)\s*\[/ nocase
        // small writers: the path and the content come through variables
        $write_open = /(fwrite|fputs)\s*\(\s*@?fopen\s*\(\s*@?\$\w{1,30}\s*,\s*["'][wax]b?\+?["']\s*\)/ nocase
        $decode_loop = /chr\s*\(\s*hexdec\s*\(|(urldecode|rawurldecode|hex2bin)\s*\(\s*\$/ nocase
        $upload_var = /(move_uploaded_file|copy)\s*\(\s*\$_FILES\s*\[[^\]\n]{1,40}\]\s*\[\s*['"]tmp_name['"]\s*\]\s*,\s*@?\$\w{1,30}\s*\./ nocase
        $path_from_input = /\$\w{1,30}\s*=\s*@?(\$_GET|\$_POST|\$_REQUEST|\$_COOKIE)\s*\[/ nocase
    condition:
        lang_php and
        ($fpc or $upload_req or ($fopen_req and $fwrite_req) or
         (filesize < 2KB and $path_from_input and (($write_open and $decode_loop) or $upload_var)))
}

rule php_remote_code_saved_or_run
{
    meta:
        description = "PHP下载者：把远程地址取回的内容存为PHP文件或直接执行，建议清理"
        handle = 1
        decode = 0
        author = "kx"
        date = "2026-12-17"
        parttern = "copy('http://.../x.txt', 'x.php') / file_put_contents('a.php', file_get_contents('http://...')) / eval('?>'.curl_exec($ch))"
        lang = "php"
        tag = "webshell"
    strings:
        $copy = /copy\s*\(\s*["'](https?|ftp):\/\/[^"'\n]{1,200}["']\s*,\s*["'][^"'\n]{0,100}\.(php\d?|phtml)["']/ nocase
        $put_direct = /file_put_contents\s*\(\s*["'][^"'\n]{0,100}\.(php\d?|phtml)["']\s*,\s*@?(file_get_contents\s*\(\s*["'](https?|ftp):|curl_exec\s*\()/ nocase
        $put_php = /file_put_contents\s*\(\s*["'][^"'\n]{0,100}\.(php\d?|phtml)["']\s*,\s*\$\w{1,30}\s*\)/ nocase
        $fetch = /=\s*@?(file_get_contents\s*\(\s*["'](https?|ftp):\/\/|curl_exec\s*\()/ nocase
        $run_fetched = /[^\w>:$](eval|assert)\s*\(\s*["']\?>["']\s*\.\s*\$\w{1,30}\s*\)/ nocase
    condition:
        lang_php and
        ($copy or $put_direct or (filesize < 2KB and $fetch and ($put_php or $run_fetched)))
}

rule php_handler_config_written
{
    meta:
        description = "PHP后门：写出让图片或文本扩展名按PHP执行的.htaccess/.user.ini配置，建议清理"
        handle = 1
        decode = 0
        author = "kx"
        date = "2026-12-17"
        parttern = "file_put_contents('.htaccess', \"AddType application/x-httpd-php .jpg\") / auto_prepend_file in .user.ini"
        lang = "php"
        tag = "webshell"
    strings:
        $handler = /(AddType|AddHandler|SetHandler)\s+application\/x-httpd-php[^\n"']{0,40}\.(jpe?g|gif|png|bmp|ico|txt|log|css)\b/ nocase
        $prepend = /auto_(prepend|append)_file\s*=\s*[^\n"']{0,100}\.(jpe?g|gif|png|bmp|ico|txt|log)\b/ nocase
        $write = /(file_put_contents|fwrite|fputs)\s*\(/ nocase
    condition:
        lang_php and
        filesize < 256KB and $write and ($handler or $prepend)
}

rule php_code_hidden_in_own_file
{
    meta:
        description = "PHP隐藏后门：代码藏在<script language=\"php\">块中、本文件注释里（由file(__FILE__)读回解码执行）或图片EXIF信息里，建议清理"
        handle = 1
        decode = 0
        author = "kx"
        date = "2026-12-17"
        parttern = "<script language=\"php\">eval($_POST[..])</script> / $l = file(__FILE__); eval(base64_decode(substr($l[1], 2))) / $e = exif_read_data('a.jpg'); preg_replace($e['Make'], $e['Model'], '')"
        lang = "php"
        tag = "webshell"
    strings:
        $script_tag = /<script\s+language\s*=\s*["']?php["']?\s*>/ nocase
        $sink = /([^\w>:$]|[^-]>)(eval|assert|system|passthru|shell_exec|exec|popen|proc_open|create_function)\s*\(/ nocase
        $self_read = /(file|file_get_contents|fopen)\s*\(\s*__FILE__\s*[,)]/ nocase
        $decode = /(base64_decode|gzinflate|gzuncompress|str_rot13|hex2bin)\s*\(/ nocase
        $eval_var = /[^\w>:$](eval|assert)\s*\(\s*@?\$\w{1,30}\s*\)/ nocase
        // image metadata read back and run: the pattern or code is a tag's value
        $exif = /exif_read_data\s*\(/ nocase
        $meta_sink = /[^\w>:$](eval|assert|preg_replace|create_function)\s*\(\s*@?\$\w{1,30}\s*\[\s*['"]\w{1,30}['"]\s*\]/ nocase
    condition:
        lang_php and
        (($script_tag and $sink) or (filesize < 16KB and $self_read and $decode and $eval_var) or
         (filesize < 8KB and $exif and $meta_sink))
}

rule php_imported_request_reaches_sink
{
    meta:
        description = "PHP一句话木马：小脚本经extract/parse_str/array_values或对象属性导入请求数据后交给代码或命令执行函数，建议清理"
        handle = 1
        decode = 0
        author = "kx"
        date = "2026-12-17"
        parttern = "parse_str($_SERVER['QUERY_STRING'], $o); assert($o['q']) / $a = array_values($_SERVER); eval($a[n]) / $r->c = $_COOKIE['c']; shell_exec($this->c)"
        lang = "php"
        tag = "webshell"
    strings:
        $import = /(parse_str|extract|mb_parse_str|array_values|array_reverse|array_slice|array_merge|array_chunk)\s*\(\s*@?(\$_GET|\$_POST|\$_REQUEST|\$_COOKIE|\$_SERVER)\b/ nocase
        $sink_var = /[^\w>:$](eval|assert|system|passthru|shell_exec|exec|popen|proc_open)\s*(\/\*[^*]{0,30}\*\/\s*)?\(\s*@?(\$\w{1,30}\s*\.\s*)?\$\w{1,30}(\s*\[[^\]\n]{1,30}\])?\s*[,)]/ nocase
        $prop_set = /->\s*\w{1,30}\s*=\s*@?(\$_GET|\$_POST|\$_REQUEST|\$_COOKIE)\s*\[/ nocase
        $sink_prop = /[^\w>:$](eval|assert|system|passthru|shell_exec|exec|popen|proc_open)\s*\(\s*@?\$this\s*->\s*\w{1,30}\s*[,)]/ nocase
    condition:
        lang_php and
        filesize < 4KB and (($import and $sink_var) or ($prop_set and $sink_prop))
}

rule php_request_picks_command_function
{
    meta:
        description = "PHP命令执行后门：小脚本按请求参数在exec/system/passthru等命令函数中选一个，以变量函数调用，建议清理"
        handle = 1
        decode = 0
        author = "kx"
        date = "2026-12-17"
        parttern = "$fe = $_POST['fe']; if ($fe == 1) $fe = 'exec'; ... $fe($cmd)"
        lang = "php"
        tag = "webshell"
    strings:
        $name = /\$\w{1,30}\s*=\s*["'](exec|system|passthru|shell_exec|popen|proc_open)["']\s*;/ nocase
        $input = /(\$_GET|\$_POST|\$_REQUEST|\$_COOKIE)\b/ nocase
        $call1 = /\$[A-Za-z_]\w{0,40}\(\$/
        $call2 = /\$[A-Za-z_]\w{0,40}\("/
    condition:
        lang_php and
        filesize < 4KB and #name >= 2 and $input and ($call1 or $call2) and not php_declares_class
}

rule php_request_body_included
{
    meta:
        description = "PHP后门：include/require请求体（php://input）或请求参数拼成的data://地址，把请求内容当代码执行，建议清理"
        handle = 1
        decode = 0
        author = "kx"
        date = "2026-12-17"
        parttern = "include('php://input') / require 'data://text/plain;base64,' . $_GET['c']"
        lang = "php"
        tag = "webshell"
    strings:
        $body = /(include|require)(_once)?\s*\(?\s*["']php:\/\/input["']/ nocase
        $data = /(include|require)(_once)?\s*\(?\s*["']data:(\/\/)?[^"'\n]{0,40}["']\s*\.\s*@?(\$_GET|\$_POST|\$_REQUEST|\$_COOKIE)\b/ nocase
    condition:
        lang_php and
        ($body or $data)
}

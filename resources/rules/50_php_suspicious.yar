// PHP: signs that are common in webshells but may also occur in ordinary
// code. Every rule here is suspicious: the operator should look at the file.

rule php_shell_features
{
    meta:
        description = "疑似PHP大马：同时具备命令执行、系统信息探测、文件管理等多种后门常见功能，建议人工鉴定"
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
        $c1 = /uname\s+-a/ nocase
        $c2 = "/etc/passwd" nocase
        $c3 = /netstat\s+-a/ nocase
        $c4 = /ps\s+-?aux/ nocase
        $c5 = "whoami" nocase
        $c6 = /ls\s+-la/ nocase
        $c7 = /net\s+user/ nocase
        $c8 = "cmd.exe" nocase
        $c9 = "/bin/sh" nocase
        $c10 = /nc\s+-[lve]/ nocase
        $e1 = "safe_mode" nocase
        $e2 = "disable_functions" nocase
        $e3 = "open_basedir" nocase
        $e4 = "posix_getpwuid" nocase
        $e5 = "php_uname" nocase
        $e6 = /back\s*-?connect/ nocase
        $e7 = /bind\s*(port|shell)/ nocase
        $e8 = "move_uploaded_file" nocase
        $e9 = "fileperms" nocase
        $e10 = /set_time_limit\s*\(\s*0/ nocase
        $e11 = /mysqli?_connect/ nocase
        $e12 = "fsockopen" nocase
        $input = /(\$_POST|\$_GET|\$_REQUEST|\$_COOKIE|\$_FILES)\b/ nocase
    condition:
        lang_php and
        filesize < 4MB and any of ($x*) and 5 of ($c*, $e*) and ($input or 2 of ($c*))
}

rule php_request_evaluated_code
{
    meta:
        description = "疑似PHP后门：读取请求内容并eval执行变量，建议人工鉴定"
        decode = 0
        author = "kx"
        date = "2026-12-17"
        parttern = "$code = $_POST[...]; ... eval($code)"
        lang = "php"
        tag = "webshell"
    strings:
        $src = /(\$_GET|\$_POST|\$_REQUEST|\$_COOKIE|\$_SESSION)\b|\$_SERVER\s*\[\s*['"]HTTP_|getallheaders|php:\/\/input/ nocase
        $eval = /[^\w>:$]eval\s*(\/\*[^*]{0,30}\*\/\s*)?\(\s*@?\s*[^\s'")]/ nocase
        // eval on a line that is a comment: not code
        $commented = /\n[ \t]*(\/\/|#|\*)[^\n]{0,200}[^\w>:$]eval\s*(\/\*[^*]{0,30}\*\/\s*)?\(/ nocase
    condition:
        lang_php and
        filesize < 128KB and $src and #eval > #commented
}

rule php_upload_to_client_name
{
    meta:
        description = "疑似PHP上传后门：按客户端提交的文件名保存上传文件，建议人工鉴定"
        decode = 0
        author = "kx"
        date = "2026-12-17"
        parttern = "move_uploaded_file($_FILES['f']['tmp_name'], $_FILES['f']['name'])"
        lang = "php"
        tag = "upload"
    strings:
        $move = /move_uploaded_file\s*\([^;]{0,120}\$_FILES\s*\[[^\]]+\]\s*\[\s*['"]name/ nocase
        $copy = /copy\s*\(\s*\$(_FILES|HTTP_POST_FILES)\s*\[/ nocase
        $register_globals = /move_uploaded_file\s*\(\s*\$\w+\s*,\s*['"][^'"]{1,40}\.php['"]/ nocase
    condition:
        lang_php and
        filesize < 256KB and any of them
}

rule php_request_path_file_access
{
    meta:
        description = "疑似PHP文件管理后门：按请求参数给出的路径读写、列出或包含文件，建议人工鉴定"
        decode = 0
        author = "kx"
        date = "2026-12-17"
        parttern = "opendir($_GET['dir']) / include($_GET['f']) / file_put_contents($_POST['p'], ...)"
        lang = "php"
        tag = "filemanager"
    strings:
        $fs = /[^\w>:$](opendir|fopen|readfile|file_get_contents|highlight_file|show_source|scandir|unlink|file_put_contents|copy|rename)\s*\(\s*(\$_GET|\$_POST|\$_REQUEST|\$_COOKIE)\b/ nocase
        $include = /[^\w>:$](include|require)(_once)?\s*\(?\s*(\$_GET|\$_POST|\$_REQUEST|\$_COOKIE)\b/ nocase
    condition:
        lang_php and
        filesize < 512KB and any of them
}

rule php_register_globals_command_shell
{
    meta:
        description = "疑似PHP命令执行后门：页面表单提交的内容被交给system/exec等函数执行，建议人工鉴定"
        decode = 0
        author = "kx"
        date = "2026-12-17"
        parttern = "<form> ... system($cmd)"
        lang = "php"
        tag = "webshell"
    strings:
        $exec_var = /[^\w>:$](system|passthru|shell_exec|exec|popen|proc_open)\s*\(\s*(@\s*)?"?\$\w+/ nocase
        $form = /<form[^>]{0,200}>/ nocase
        $textarea = /<(input|textarea)\b/ nocase
    condition:
        lang_php and
        filesize < 256KB and $exec_var and $form and $textarea
}

rule php_code_hidden_by_whitespace
{
    meta:
        description = "疑似PHP隐藏后门：代码被大量空白推到视线之外，建议人工鉴定"
        decode = 0
        author = "kx"
        date = "2026-12-17"
        parttern = "<?php followed by hundreds of blanks"
        lang = "php"
        tag = "obfuscated"
    strings:
        $blank = /<\?php[ \t]{200}/ nocase
    condition:
        lang_php and
        $blank
}

rule php_command_page
{
    meta:
        description = "疑似PHP命令执行页面：带表单的页面读取请求参数并调用system/exec等命令执行函数，建议人工鉴定"
        decode = 0
        author = "kx"
        date = "2026-12-17"
        parttern = "<form><input> + $_POST + system()/exec()/popen()"
        lang = "php"
        tag = "webshell"
    strings:
        $src = /(\$_GET|\$_POST|\$_REQUEST|\$_COOKIE)\b/ nocase
        $form = /<form\b/ nocase
        $field = /<(input|textarea)\b/ nocase
        $exec = /[^\w>:$](system|passthru|shell_exec|exec|popen|proc_open)\s*\(/ nocase
    condition:
        lang_php and
        filesize < 4MB and $src and $form and $field and $exec
}

rule php_file_manager_page
{
    meta:
        description = "疑似PHP文件管理后门：同一页面提供目录浏览、文件读写、删除改名等功能，建议人工鉴定"
        decode = 0
        author = "kx"
        date = "2026-12-17"
        parttern = "opendir/readdir + unlink/rename/chmod + fopen/fwrite + <form> + request input"
        lang = "php"
        tag = "filemanager"
    strings:
        $src = /(\$_GET|\$_POST|\$_REQUEST|\$_COOKIE)\b/ nocase
        $list = /(opendir|readdir|scandir)\s*\(/ nocase
        $change1 = /[^\w>:$]unlink\s*\(/ nocase
        $change2 = /[^\w>:$]rmdir\s*\(/ nocase
        $change3 = /[^\w>:$]rename\s*\(/ nocase
        $change4 = /[^\w>:$]chmod\s*\(/ nocase
        $write = /(fopen|file_put_contents|fwrite)\s*\(/ nocase
        $form = /<form\b/ nocase
    condition:
        lang_php and
        filesize < 4MB and $src and $list and $write and $form and 3 of ($change*)
}

rule php_sql_console
{
    meta:
        description = "疑似PHP数据库管理后门：直接用请求参数连接数据库或执行SQL，建议人工鉴定"
        decode = 0
        author = "kx"
        date = "2026-12-17"
        parttern = "mysql_connect($_POST['host'], ...) / mysql_query($_POST['sql'])"
        lang = "php"
        tag = "database"
    strings:
        $direct = /mysqli?_(query|connect)\s*\(\s*(\$_POST|\$_GET|\$_REQUEST)/ nocase
        $wrapped = /mysqli?_query\s*\(\s*(stripslashes|urldecode|base64_decode)\s*\(\s*\$_/ nocase
    condition:
        lang_php and
        filesize < 4MB and any of them
}

rule php_restriction_bypass_probe
{
    meta:
        description = "疑似PHP提权/绕过脚本：探测或绕过safe_mode、open_basedir等限制并读取系统文件，建议人工鉴定"
        decode = 0
        author = "kx"
        date = "2026-12-17"
        parttern = "safe_mode / open_basedir / posix_getpwuid + ini_restore / symlink / file:// / /etc/passwd"
        lang = "php"
        tag = "recon"
    strings:
        $src = /(\$_GET|\$_POST|\$_REQUEST|\$_COOKIE)\b/ nocase
        $probe = /ini_restore\s*\(|symlink\s*\(|curl_init\s*\(\s*['"]file:|imap_open|posix_getpwuid|\/etc\/passwd|safe_mode|open_basedir/ nocase
        $act1 = /ini_restore\s*\(/ nocase
        $act2 = /symlink\s*\(/ nocase
        $act3 = /curl_init\s*\(\s*['"]file:|file:\/\/\// nocase
        $act4 = /imap_open\s*\(/ nocase
        $act5 = /\/etc\/(passwd|shadow)/ nocase
        $act6 = /Restriction\\?\s?in\\?\s?effect/ nocase
    condition:
        lang_php and
        filesize < 4MB and $src and $probe and 2 of ($act*)
}

rule php_small_file_browser
{
    meta:
        description = "疑似PHP文件管理后门：小脚本按请求参数浏览目录并读取或写入文件，建议人工鉴定"
        decode = 0
        author = "kx"
        date = "2026-12-17"
        parttern = "$dir = $_GET['file']; opendir($dir) ... fopen/fread / file_put_contents"
        lang = "php"
        tag = "filemanager"
    strings:
        $src = /(\$_GET|\$_POST|\$_REQUEST)\b/ nocase
        $list = /(opendir|readdir|scandir|glob)\s*\(/ nocase
        $io = /(fopen|fread|readfile|file_get_contents|file_put_contents|fwrite|highlight_file|is_writable)\s*\(/ nocase
    condition:
        lang_php and
        filesize < 8KB and all of them
}

rule php_index_overwrite
{
    meta:
        description = "疑似PHP篡改脚本：打开网站首页文件改写内容，建议人工鉴定"
        decode = 0
        author = "kx"
        date = "2026-12-17"
        parttern = "fopen(\"index.php\", \"w\") + fputs(...)"
        lang = "php"
        tag = "deface"
    strings:
        $open = /fopen\s*\(\s*["'](index|default|home)\.(php|html?|asp|aspx|jsp)["']\s*,\s*["'][wa]/ nocase
        $write = /(fputs|fwrite)\s*\(/ nocase
    condition:
        lang_php and
        filesize < 64KB and $open and $write
}

rule php_server_info_mailed
{
    meta:
        description = "疑似PHP信息窃取：收集网站路径、服务器地址等信息并用邮件发出，建议人工鉴定"
        decode = 0
        author = "kx"
        date = "2026-12-17"
        parttern = "mail($to, ..., $_SERVER['DOCUMENT_ROOT'] . $_SERVER['SERVER_ADDR'] ...)"
        lang = "php"
        tag = "stealer"
    strings:
        $mail = /[^\w>:$]mail\s*\(/ nocase
        $path = /DOCUMENT_ROOT|SCRIPT_FILENAME|PATH_TRANSLATED/
        $addr = /SERVER_ADDR|REMOTE_ADDR|HTTP_HOST|HTTP_REFERER/
    condition:
        lang_php and
        filesize < 16KB and $mail and $path and $addr
}

rule php_attack_vocabulary
{
    meta:
        description = "疑似PHP后门或攻击工具：页面读取请求参数，且多处出现后门、提权、反弹连接等攻击用语，建议人工鉴定"
        decode = 0
        author = "kx"
        date = "2026-12-17"
        parttern = "webshell / backdoor / deface / exploit / safe_mode / uname -a / back connect ... + $_POST"
        lang = "php"
        tag = "webshell"
    strings:
        $src = /(\$_GET|\$_POST|\$_REQUEST|\$_COOKIE|\$_FILES)\b/ nocase
        $w1 = /web\s*shell/ nocase
        $w2 = "backdoor" nocase
        $w3 = /hack(ed|er|ing)\b/ nocase
        $w4 = "deface" nocase
        $w5 = "exploit" nocase
        $w6 = "cpanel" nocase
        $w7 = /\/etc\/(passwd|shadow|named\.conf)/ nocase
        $w8 = /self[\s_-]?(remove|delete|kill)/ nocase
        $w9 = /port\s*scan/ nocase
        $w10 = /\b(r57|c99|c100|wso|b374k|filesman)/ nocase
        $w11 = /safe[\s_-]?mode/ nocase
        $w12 = /uname\s+-a|php_uname/ nocase
        $w13 = "brute" nocase
        $w14 = /netcat|\bnc\s+-/ nocase
        $w15 = /(mysql|sql)\s+dump/ nocase
        $w16 = "symlink" nocase
        $w17 = "bypass" nocase
        $w18 = /back\s*-?connect/ nocase
        $w19 = /bind\s*(port|shell)/ nocase
        $w20 = "disable_functions" nocase
        $w21 = "whoami" nocase
    condition:
        lang_php and
        filesize < 4MB and $src and 4 of ($w*)
}

rule php_tiny_script_input_to_dynamic_code
{
    meta:
        description = "疑似PHP一句话木马：极小的脚本读取请求参数并调用eval、回调或变量函数等动态执行手段，建议人工鉴定"
        decode = 0
        author = "kx"
        date = "2026-12-17"
        parttern = "tiny file: $_POST[...] + eval / call_user_func / array_map / $f($x) / `...`"
        lang = "php"
        tag = "webshell"
    strings:
        $src = /(\$_GET|\$_POST|\$_REQUEST|\$_COOKIE)\b|\$_SERVER\s*\[\s*['"]HTTP_|getallheaders|php:\/\/input|\$\{\s*['"](_POST|_GET)|['"](_POST|_GET|_REQUEST|_COOKIE)['"]/ nocase
        $sink1 = /[^\w>:$](eval|create_function)\s*\(/ nocase
        $sink7 = /[^\w>:$](call_user_func(_array)?|array_map|register_shutdown_function|register_tick_function|ob_start|forward_static_call(_array)?)\s*\(\s*@?\$/ nocase
        $sink8 = /[^\w>:$](array_filter|array_walk(_recursive)?|usort|uasort|uksort|array_reduce|iterator_apply)\s*\([^,()\n]{1,60},\s*@?\$\w{1,30}\s*\)/ nocase
        $sink2 = /[^\w>:$]assert\s*\(\s*[@$"']/ nocase
        $sink3 = /ReflectionFunction|newInstance|fromCallable/ nocase
        $sink4 = /\$[A-Za-z_]\w{0,15}\(\$/
        $sink5 = /\)\(\s*[$'"@]/
        // a helper that applies a callback parameter, handed a sanitiser by name
        $safe_callback = /,\s*['"](urlencode|rawurlencode|urldecode|htmlspecialchars|htmlentities|trim|addslashes|stripslashes|strip_tags|intval|strtolower|strtoupper)['"]\s*(,\s*(true|false)\s*)?\)/ nocase
        // a type cast before a parenthesised value calls nothing ("i[n]t"
        // leaves the scanner the rarer ")(" to anchor on, not every "int")
        $cast = /\(\s*(array|string|i[n]t|integer|bool|boolean|float|double|object|binary)\s*\)\(\s*[$'"@]/ nocase
        // eval or assert on a line that is a comment: not code
        $commented = /\n[ \t]*(\/\/|#|\*)[^\n]{0,200}[^\w>:$](eval|create_function|assert)\s*\(/ nocase
    condition:
        lang_php and
        filesize < 1KB and $src and
        (#sink1 + #sink2 > #commented or any of ($sink3, $sink7, $sink8) or #sink5 > #cast or ($sink4 and not $safe_callback))
}

rule php_tiny_obfuscated_script
{
    meta:
        description = "疑似PHP混淆一句话木马：极小的脚本用变量变量、字符串异或、chr拼接、转义或注释打散等手法构造代码并调用，建议人工鉴定"
        decode = 0
        author = "kx"
        date = "2026-12-17"
        parttern = "tiny file: ${...} / '..'^'..' / chr(..).chr(..) / \\x.. / /**/ splitting ... + a call"
        lang = "php"
        tag = "obfuscated"
    strings:
        $m1 = "${"
        $m2 = "'^'"
        $m3 = "\"^\""
        $m4 = /chr\s*\(/ nocase
        $m5 = /\\x[0-9a-fA-F]{2}/
        $m6 = /\*\/\s*[$"'(.]/
        $m7 = /\$_{1,4}\s*=/
        $m8 = "$$"
        $m9 = /str_rot13|strrev/ nocase
        $m10 = /base64_decode|gzinflate|gzuncompress/ nocase
        $m11 = /pack\s*\(|hex2bin/ nocase
        $m12 = /substr\s*\(\s*__FILE__/ nocase
        $m13 = /ReflectionClass|ReflectionFunction|getDocComment/
        $m14 = /unserialize|__wakeup|__destruct/
        $c1 = /\$[A-Za-z_]\w{0,15}\(\$/
        $c1q = /\$[A-Za-z_]\w{0,15}\('/
        $c1d = /\$[A-Za-z_]\w{0,15}\("/
        $c1e = /\$[A-Za-z_]\w{0,15}\(\)/
        $c2 = /[^\w>:$](eval|assert|create_function|call_user_func|array_map|usort|array_filter|register_shutdown_function)\s*\(/ nocase
        $c3 = /\)\((\$|'|"|\)|@)/
        $php = /<\?(php|=|\s)/ nocase
    condition:
        lang_php and
        filesize < 1KB and $php and 2 of ($m*) and any of ($c*)
}

rule php_request_planted_in_session
{
    meta:
        description = "疑似PHP后门组件：把解码后的请求内容存入会话，供其他页面取出执行，建议人工鉴定"
        decode = 0
        author = "kx"
        date = "2026-12-17"
        parttern = "$_SESSION['x'] = base64_decode($_COOKIE['y'])"
        lang = "php"
        tag = "webshell"
    strings:
        $plant = /\$_SESSION\s*\[[^\]]{1,40}\]\s*=\s*@?(base64_decode|gzinflate|gzuncompress|str_rot13|hex2bin|strrev)\s*\(\s*(\$_COOKIE|\$_POST|\$_GET|\$_REQUEST)/ nocase
    condition:
        lang_php and
        filesize < 64KB and $plant
}

rule php_iis_metabase_probe
{
    meta:
        description = "疑似PHP探测脚本：通过COM组件读取IIS站点配置，建议人工鉴定"
        decode = 0
        author = "kx"
        date = "2026-12-17"
        parttern = "new COM(\"IIS://localhost/w3svc\")"
        lang = "php"
        tag = "recon"
    strings:
        $com = /new\s+COM\s*\(\s*["']IIS:\/\// nocase
    condition:
        lang_php and
        filesize < 1MB and $com
}

rule php_database_dump_script
{
    meta:
        description = "疑似PHP拖库脚本：按请求参数连接数据库，或长时间运行并批量导出查询结果，建议人工鉴定"
        decode = 0
        author = "kx"
        date = "2026-12-17"
        parttern = "$host = $_REQUEST['host']; mysql_connect($host, ...) / ignore_user_abort + set_time_limit(0) + select ... limit"
        lang = "php"
        tag = "database"
    strings:
        $src = /(\$_GET|\$_POST|\$_REQUEST|\$_COOKIE)\b/ nocase
        $connect = /mysqli?_connect\s*\(|new\s+mysqli\s*\(|new\s+PDO\s*\(/ nocase
        $host_from_request = /=\s*(\$_GET|\$_POST|\$_REQUEST|\$_COOKIE)\s*\[\s*['"](host|dbhost|db_host|server|dbserver)['"]/ nocase
        $abort = /ignore_user_abort\s*\(/ nocase
        $limit = /set_time_limit\s*\(\s*0\s*\)/ nocase
        $select = /select\s+[\w`,.* ]{1,80}\s+from\s/ nocase
    condition:
        lang_php and
        filesize < 256KB and $src and $connect and ($host_from_request or ($abort and $limit and $select))
}

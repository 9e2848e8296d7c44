// Classic ASP (VBScript and JScript): behaviour that only a webshell shows.
// Encoded scripts ("#@~^") are decoded by the scanner before these rules see
// them. Every rule here is black.

rule asp_eval_of_request_input
{
    meta:
        description = "ASP一句话木马：请求参数直接传入Execute/Eval执行，建议清理"
        handle = 1
        decode = 0
        author = "kx"
        date = "2026-12-17"
        parttern = "<%eval request(\"pass\")%> / Execute(Request.Form(...))"
        lang = "asp"
        tag = "webshell"
    strings:
        $vb = /[^.](eval|execute|executeglobal)\b[\s(]*(request|session|application)\b/ nocase
        $js = /[^.\w]eval\s*\(\s*Request\s*(\.\s*(Item|Form|QueryString))?\s*[\[(]/ nocase
    condition:
        lang_asp and
        ($vb or $js)
}

rule asp_small_script_executes_input
{
    meta:
        description = "ASP一句话木马：小脚本读取请求内容后用Execute/Eval执行，建议清理"
        handle = 1
        decode = 0
        author = "kx"
        date = "2026-12-17"
        parttern = "x = request(\"pass\") : eval x"
        lang = "asp"
        tag = "webshell"
    strings:
        $run = /[^.\w'](eval|execute|executeglobal)(\s+|\s*\(\s*)[a-z_]\w{0,30}\s*\)?\s*[:\r\n%]/ nocase
        $hook = /call\s+execute\s*\(/ nocase
        $assign = /[\s:][a-z_]\w{0,30}\s*=\s*(trim\s*\(\s*|cstr\s*\(\s*)?request\s*(\(|\.\s*(form|querystring|item|binaryread|cookies)\b|\[)/ nocase
    condition:
        lang_asp and
        filesize < 4KB and #run > #hook and $assign
}

rule asp_decoded_string_executed
{
    meta:
        description = "ASP混淆后门：对加密字符串解码（Chr运算、倒序、unescape等）后用Execute/Eval执行，建议清理"
        handle = 1
        decode = 0
        author = "kx"
        date = "2026-12-17"
        parttern = "Execute DeCode(\"...\") / ExecuteGlobal(StrReverse(a))"
        lang = "asp"
        tag = "obfuscated"
    strings:
        $run_call = /[^.\w'](execute|executeglobal)\b\s*\(?\s*[a-z_]\w*\s*\(/ nocase
        $run_var = /[^.\w'](execute|executeglobal)(\s+|\s*\(\s*)[a-z_]\w{0,30}\s*\)?\s*[:\r\n%']/ nocase
        $loop = /for\s+\w+\s*=\s*\w+\s+to\s/ nocase
        $mid = /mid\s*\(/ nocase
        $js_eval_call = /eval\s*\(\s*[a-z_]\w*\s*\(/ nocase
        $chr_math = /chr[bw]?\s*\(\s*(\w+\s*\(\s*)?[\w()]+\s*[-+]\s*\d+\s*\)/ nocase
        $chr_asc = /chr[bw]?\s*\(\s*ascb?\s*\(/ nocase
        $reverse = /strreverse\s*\(/ nocase
        $unescape = /unescape\s*\(/ nocase
        $xor = /\bxor\b/ nocase
        $hex = /chr\s*\(\s*"&h"/ nocase
    condition:
        lang_asp and
        filesize < 256KB and ((($run_call or $js_eval_call) and any of ($chr_math, $chr_asc, $reverse, $unescape, $xor, $hex)) or (filesize < 16KB and $run_var and $loop and $mid and any of ($chr_math, $chr_asc, $xor, $hex)))
}

rule asp_script_control_of_request
{
    meta:
        description = "ASP代码执行后门：借ScriptControl或XSLT脚本执行代码与系统命令，建议清理"
        handle = 1
        decode = 0
        author = "kx"
        date = "2026-12-17"
        parttern = "CreateObject(\"MSScriptControl.ScriptControl\").ExecuteStatement(...)"
        lang = "asp"
        tag = "webshell"
    strings:
        $statement = /ExecuteStatement\s*\(/ nocase
        $add_request = /AddObject\s*\(?\s*"r["&\w() ]{0,20}"?\s*,\s*request/ nocase
        $xslt = /msxsl:script/ nocase
        $shell = /wscript\.shell|shell\.application/ nocase
        $transform = /transformNode/ nocase
    condition:
        lang_asp and
        filesize < 256KB and (($statement and $add_request) or ($xslt and $transform and $shell))
}

rule asp_command_shell
{
    meta:
        description = "ASP命令执行后门：通过WScript.Shell/Shell.Application执行请求提交的系统命令，建议清理"
        handle = 1
        decode = 0
        author = "kx"
        date = "2026-12-17"
        parttern = "CreateObject(\"WScript.Shell\").Exec(\"cmd /c \" & Request(...))"
        lang = "asp"
        tag = "webshell"
    strings:
        $shell = /wscript\.shell|shell\.application|wscript\.network/ nocase
        $run = /\.\s*(exec|run|shellexecute)\b\s*\(?/ nocase
        $cmd = /cmd(\.exe)?\s*\/c|cmd\.exe/ nocase
        $req = /request\s*(\(|\.\s*(form|querystring|item)\b)/ nocase
    condition:
        lang_asp and
        filesize < 4MB and $shell and $run and $req and ($cmd or filesize < 16KB)
}

rule asp_shell_toolkit
{
    meta:
        description = "ASP大马：集文件管理、命令执行、提权与数据库管理于一体的网页后门，建议清理"
        handle = 1
        decode = 0
        author = "kx"
        date = "2026-12-17"
        parttern = "FSO + WScript.Shell + ADODB.Stream + net user / Serv-U"
        lang = "asp"
        tag = "webshell"
    strings:
        $f1 = /scripting\.filesystemobject/ nocase
        $f2 = /wscript\.shell/ nocase
        $f3 = /shell\.application/ nocase
        $f4 = /adodb\.stream/ nocase
        $f5 = /cmd(\.exe)?\s*\/c|cmd\.exe/ nocase
        $f6 = /net\s+(user|localgroup)/ nocase
        $f7 = /serv-?u/ nocase
        $f8 = /wscript\.network/ nocase
        $f9 = /ipconfig|netstat/ nocase
        $f10 = /savetofile/ nocase
        $f11 = /deletefile|deletefolder/ nocase
        $f12 = /getfolder|subfolders/ nocase
        $f13 = /totalsize|freespace|drivetype/ nocase
        $f14 = /response\.binarywrite/ nocase
        $f15 = /adodb\.connection/ nocase
        $f16 = /\b(execute|executeglobal|eval)\b/ nocase
        $f17 = /terminal\s*service|3389|portnumber/ nocase
        $f18 = /\.\s*(exec|run|shellexecute)\s*\(/ nocase
        $req = /request\s*(\(|\.\s*(form|querystring|item)\b)/ nocase
    condition:
        lang_asp and
        filesize < 4MB and $req and ($f2 or $f3 or $f6 or $f7) and 6 of ($f*)
}

rule asp_server_jscript_eval
{
    meta:
        description = "ASP一句话木马：服务器端JScript以unsafe模式eval或把eval作为函数值传递，建议清理"
        handle = 1
        decode = 0
        author = "kx"
        date = "2026-12-17"
        parttern = "eval(code, \"unsafe\") / var f = {'E': eval}"
        lang = "asp"
        tag = "webshell"
    strings:
        $server_js = /language\s*=\s*["']?(jscript|javascript)|runat\s*=\s*["']?server["']?\s+language\s*=\s*["']?(jscript|javascript)/ nocase
        $unsafe = /eval\s*\([^;]{1,200},\s*["']unsafe["']\s*\)/ nocase
        $two_arg = /eval\s*\(\s*[\w\/*\-]{1,40}\s*,\s*[\w\/*\-]{1,40}\s*\)/ nocase
        $eval_value = /[:=]\s*eval\s*[,;}\]]/
        $eval_comment = /eval\s*\(\s*\/\*/
        $split_unsafe = "\"u\"+\"n\"+\"s\""
        $split_unsafe2 = "\"u\" + \"n\" + \"s\""
    condition:
        lang_asp and
        filesize < 256KB and $server_js and ($unsafe or $two_arg or $eval_value or $eval_comment or $split_unsafe or $split_unsafe2)
}

rule asp_download_and_run
{
    meta:
        description = "ASP下载执行后门：从远程下载文件写入网站目录或交给WScript.Shell运行，建议清理"
        handle = 1
        decode = 0
        author = "kx"
        date = "2026-12-17"
        parttern = "Microsoft.XMLHTTP + ADODB.Stream.SaveToFile \"...\\shell.asp\" / WScript.Shell.Run"
        lang = "asp"
        tag = "webshell"
    strings:
        $http = /xmlhttp/ nocase
        $save_script = /SaveToFile\s*\(?\s*["'][^"'\r\n]{1,200}\.(asp|aspx|asa|cer|cdx|ashx|php|jsp)["']/ nocase
        $shell = /wscript\.shell/ nocase
        $run = /\.\s*run\s*\(?\s*["']/ nocase
        $write = /CreateTextFile|SaveToFile/ nocase
    condition:
        lang_asp and
        filesize < 64KB and $http and ($save_script or ($shell and $run and $write))
}

rule asp_utf7_encoded_script
{
    meta:
        description = "ASP混淆后门：以UTF-7代码页(65000)书写脚本，隐藏eval/execute等代码，建议清理"
        handle = 1
        decode = 0
        author = "kx"
        date = "2026-12-17"
        parttern = "<%@codepage=65000%> <% +AHIAZQBzAHAAbwBu...- %>"
        lang = "asp"
        tag = "obfuscated"
    strings:
        $codepage = /codepage\s*=\s*["']?65000\b/ nocase
        $utf7 = /\+A[A-H][A-Za-z0-9+\/]{40}/
    condition:
        lang_asp and
        filesize < 256KB and $codepage and $utf7
}

rule asp_request_written_to_file
{
    meta:
        description = "ASP小马：把请求提交的内容写入服务器上的文件，建议清理"
        handle = 1
        decode = 0
        author = "kx"
        date = "2026-12-17"
        parttern = "Set f = fso.CreateTextFile(...) : f.Write Request(\"text\")"
        lang = "asp"
        tag = "webshell"
    strings:
        $open = /(CreateTextFile|OpenTextFile)\s*\(/ nocase
        // Response.Write of the same text only echoes it: counted apart
        $write_req = /\.write(line)?\s*[( ][^\r\n]{0,40}request\s*[(.]/ nocase
        $echo_req = /response\.write(line)?\s*[( ][^\r\n]{0,40}request\s*[(.]/ nocase
        $write_var = /\.write(line)?[ (]+[a-z_]\w{0,20}\s*\)?\s*['\r\n:]/ nocase
        $echo_var = /response\.write(line)?[ (]+[a-z_]\w{0,20}\s*\)?\s*['\r\n:]/ nocase
        $assign = /[\s:][a-z_]\w{0,20}\s*=\s*(trim\s*\(\s*)?request\s*[(.]/ nocase
    condition:
        lang_asp and
        filesize < 4KB and $open and (#write_req > #echo_req or (#write_var > #echo_var and $assign))
}

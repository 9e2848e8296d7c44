// Classic ASP (VBScript and JScript): behaviour that only a webshell shows.
// Encoded scripts ("#@~^") are decoded by the scanner before these rules see
// them. Every rule here is black.
//
// A letter in brackets ("[r]equest", "sess[i]on") matches as the plain
// word does; it only moves the spot where the scanner starts the regex
// away from a prefix or tail that is common in other files ("requ" of
// require, "sion" of version).

// Classic ASP script text: a page the language markers take for ASP, a
// fragment that other pages include (no "<%" of its own, or one hidden
// behind an HTML comment) written in VBScript statements that use the
// page's objects, or a server script block of an XSLT stylesheet.
private rule asp_script
{
    strings:
        $tag = "<%"
        $runat = /runat\s*=\s*["']?server/ nocase
        // script blocks of XSLT stylesheets that the framework runs
        $xslt_script = /<msxsl:script[^>]{0,80}language\s*=/ nocase
        // each keyword with its first blank spelled out: "set", "end" and
        // "sub" alone are too common in other text to start the regex at
        $statement = /(^|\n)[ \t]*((dim |dim\t)[ \t]*[a-z_]|(set |set\t)[ \t]*[a-z_]\w*[ \t]*=|(sub |sub\t)[ \t]*[a-z_]|(end |end\t)[ \t]*(sub|function|if)\b|on[ \t]+error[ \t]+resume[ \t]+next)/ nocase
        // "sess[i]on": the plain word would let the regex start at its
        // tail "sion" (version, expression), run on almost every file
        $object = /\b([r]equest|response|s[e]rver|sess[i]on)\s*(\.\s*(form|querystring|item|cookies|write|createobject|mappath)\b|\()/ nocase
    condition:
        lang_asp or
        ((($tag or $runat or $xslt_script) and ($statement or $object)) or ($statement and $object)) and
        not not_a_web_page and not lang_php and not lang_jsp and not lang_cfm
}

// The page reads request input (Request(...), Request.Form, .QueryString,
// .Item). Several rules ask it: one string scanned once is cheaper than a
// copy in each of them ("request" is common in other files).
private rule asp_request_read
{
    strings:
        $req = /[r]equest\s*(\(|\.\s*(form|querystring|item)\b)/ nocase
    condition:
        $req
}

// A variable given request input ("x = Request(...)", also with wide blanks
// or a Trim/CStr/Array wrapper), for the rules that then look for that
// variable reaching a sink: one string instead of a copy in each.
private rule asp_request_assigned
{
    strings:
        $assign = /[\s:\xa0\x80][a-z_]\w{0,30}(\s|\xc2\xa0|\xe3\x80\x80|\xa1\xa1)*=(\s|\xc2\xa0|\xe3\x80\x80|\xa1\xa1)*(trim\s*\(\s*|cstr\s*\(\s*|array\s*\(\s*)?[r]equest\s*(\(|\.\s*(form|querystring|item|binaryread|cookies)\b|\[)/ nocase
    condition:
        $assign
}

// Comments are not code: a sink counts only where the text before it on its
// line holds no "'" comment mark, and a line where "REM" or "//" comes first
// is counted apart so that it cancels out. Code sinks are statements or
// expressions, never methods of other objects (RegExp.Execute,
// conn.Execute, cmd.Execute).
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
        $code = /(\n|<%)([^'\r\n]{0,300}[^.\w'\r\n])?(eval|execute|executeglobal)(\s|\(|_|\xc2\xa0|\xe3\x80\x80|\xa1\xa1|\/\*[^*\r\n]{0,20}\*\/)+([a-z_]\w{0,20}\s*\(\s*|""\s*[&+]\s*)?([r]equest|session|application)(\s|\xc2\xa0|\xe3\x80\x80)*[(.\[]/ nocase
        $commented = /(\n|<%)[^'\r\n]{0,300}(\brem\b|\/\/)[^\r\n]{0,300}[^.\w](eval|execute|executeglobal)(\s|\(|_|\xc2\xa0|\xe3\x80\x80|\xa1\xa1|\/\*[^*\r\n]{0,20}\*\/)+([a-z_]\w{0,20}\s*\(\s*|""\s*[&+]\s*)?([r]equest|session|application)(\s|\xc2\xa0|\xe3\x80\x80)*[(.\[]/ nocase
        // a JScript statement ("'" quotes strings there): nothing but
        // blanks between the statement's start and the sink
        $js_statement = /(\n|<%|[;{}])[ \t]*eval\s*\(\s*Request\s*(\.\s*(Item|Form|QueryString|Cookies)\s*)?[\[(]/
    condition:
        asp_script and
        (#code > #commented or $js_statement)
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
        $run = /(\n|<%)([^'\r\n]{0,200}[^.\w'\r\n])?(eval|execute|executeglobal)(\s|\(|\xc2\xa0|\xe3\x80\x80|\xa1\xa1)+[a-z_]\w{0,30}(\s*\(\s*\d{0,3}\s*\))?(\s*\+\s*(""|''))?\s*\)?\s*[:\r\n%';]/ nocase
        $run_commented = /(\n|<%)[^'\r\n]{0,200}(\brem\b|\/\/)[^\r\n]{0,200}[^.\w](eval|execute|executeglobal)(\s|\(|\xc2\xa0|\xe3\x80\x80|\xa1\xa1)+[a-z_]\w{0,30}(\s*\(\s*\d{0,3}\s*\))?(\s*\+\s*(""|''))?\s*\)?\s*[:\r\n%';]/ nocase
        $hook = /call\s+execute\s*\(/ nocase
    condition:
        asp_script and
        filesize < 4KB and #run > #run_commented + #hook and asp_request_assigned
}

rule asp_decoded_string_executed
{
    meta:
        description = "ASP混淆后门：对加密字符串解码（Chr运算、倒序、unescape等）后用Execute/Eval执行，建议清理"
        handle = 1
        decode = 0
        author = "kx"
        date = "2026-12-17"
        parttern = "Execute DeCode(\"...\") / ExecuteGlobal(StrReverse(a)) / Execute Chr(101)&Chr(118)&..."
        lang = "asp"
        tag = "obfuscated"
    strings:
        $run_call = /[^.\w'](execute|executeglobal)\b\s*\(?\s*[a-z_]\w*\s*\(/ nocase
        $run_var = /[^.\w'](execute|executeglobal)(\s+|\s*\(\s*)[a-z_]\w{0,30}\s*\)?\s*[:\r\n%']/ nocase
        // the code text itself built in the statement: Chr codes (negative
        // ones are double-byte characters) or adjacent literal pieces
        $run_chr = /[^.\w'](eval|execute|executeglobal)(\s|\()*chr[bw]?\s*\(\s*-?\d+\s*\)\s*[&+]/ nocase
        $run_pieces = /[^.\w'](eval|execute|executeglobal)(\s|\()*"([^"\r\n]|""){0,40}"\s*&\s*"([^"\r\n]|""){0,40}"\s*&/ nocase
        // the keyword and its first blank spelled out, so that the word
        // "for" alone (format, before) never starts the regex
        $loop = /(for |for\t|for\n|for\r|for\x0b|for\x0c)\s*\w+\s*=\s*\w+\s+to\s/ nocase
        $mid = /mid\s*\(/ nocase
        // several fixed positions picked out of one string
        $mid_pick = /mid\s*\(\s*[a-z_]\w*\s*,\s*\d+\s*,\s*\d+\s*\)\s*&/ nocase
        // filler removed from a literal
        $replace_filler = /replace\s*\(\s*"([^"\r\n]|""){12,}"\s*,\s*"[^"\r\n]{1,10}"\s*,\s*""\s*\)/ nocase
        $js_eval_call = /eval\s*\(\s*[a-z_]\w*\s*\(/ nocase
        $chr_math = /chr[bw]?\s*\(\s*[\w(), ]{1,40}\)\s*[-+*\/\\]\s*\d+\s*\)/ nocase
        $chr_asc = /chr[bw]?\s*\(\s*asc[bw]?\s*\(/ nocase
        $reverse = /strreverse\s*\(/ nocase
        $unescape = /unescape\s*\(/ nocase
        $xor = /\bxor\b/ nocase
        $hex = /chr[bw]?\s*\(\s*"&h"/ nocase
    condition:
        asp_script and
        filesize < 256KB and
        ($run_chr or $run_pieces or
         (($run_call or $js_eval_call) and any of ($chr_math, $chr_asc, $reverse, $unescape, $xor, $hex, $replace_filler)) or
         (filesize < 16KB and $run_var and
          (($loop and $mid and any of ($chr_math, $chr_asc, $xor, $hex)) or #mid_pick >= 2 or $replace_filler)))
}

rule asp_script_control_of_request
{
    meta:
        description = "ASP代码执行后门：借ScriptControl或XSLT脚本执行代码与系统命令，建议清理"
        handle = 1
        decode = 0
        author = "kx"
        date = "2026-12-17"
        parttern = "CreateObject(\"MSScriptControl.ScriptControl\").AddCode Request(...) / .ExecuteStatement(...)"
        lang = "asp"
        tag = "webshell"
    strings:
        $statement = /ExecuteStatement\s*\(/ nocase
        $add_request = /AddObject\s*\(?\s*"r["&\w() ]{0,20}"?\s*,\s*[r]equest/ nocase
        $xslt = /msxsl:script/ nocase
        $shell = /wscript\.shell|shell\.application/ nocase
        $transform = /transformNode/ nocase
        // the control's own code entry points fed request input, directly
        // or through a variable in a small page (JSON helpers hand it
        // literal code)
        $control = /scriptcontrol/ nocase
        // "addc[o]de": so that the regex starts at "addc", never at the
        // common tail "code"
        $run_request = /\.\s*(addc[o]de|eval|executestatement)(\s|\()+(trim\s*\(\s*|cstr\s*\(\s*)?[r]equest\s*(\(|\.|\[)/ nocase
        $run_var = /\.\s*(addc[o]de|eval|executestatement)(\s|\()+[a-z_]\w{0,30}\s*\)?\s*[:\r\n%')]/ nocase
    condition:
        asp_script and
        filesize < 256KB and
        (($statement and $add_request) or ($xslt and $transform and $shell) or
         ($control and ($run_request or (filesize < 4KB and $run_var and asp_request_assigned))))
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
    condition:
        lang_asp and
        filesize < 4MB and $shell and $run and asp_request_read and ($cmd or filesize < 16KB)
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
        $f6 = /net\s+(user|lo[c]algroup)/ nocase
        $f7 = /serv-?u/ nocase
        $f8 = /wscript\.network/ nocase
        $f9 = /ipconfig|netstat/ nocase
        $f10 = /savetofile/ nocase
        $f11 = /de[l]etefile|de[l]etefolder/ nocase
        $f12 = /getfolder|subfolders/ nocase
        $f13 = /totalsize|f[r]eespace|drivetype/ nocase
        $f14 = /respons[e]\.binarywrite/ nocase
        $f15 = /adodb\.connection/ nocase
        $f17 = /terminal\s*service|3389|po[r]tnumber/ nocase
        $f18 = /\.\s*(exec|run|shellexecute)\s*\(/ nocase
        // the command part proper: Shell.Application alone also unpacks
        // archives for content systems
        $shell_run = /\.\s*(exec|run)\s*\(?\s*("[^"\r\n]{0,20}(cmd|comspec|command)|[a-z_]\w*\s*[&+)]|[r]equest)|\.\s*shellexecute\b/ nocase
        $code_sink = /[\r\n:]\s*(execute|executeglobal|eval)\b/ nocase
    condition:
        lang_asp and
        filesize < 4MB and asp_request_read and
        ((($f2 or $f3) and $shell_run) or $f6 or $f7) and
        6 of ($f1, $f2, $f3, $f4, $f5, $f6, $f7, $f8, $f9, $f10, $f11, $f12, $f13, $f14, $f15, $f17, $f18, $code_sink)
}

rule asp_server_jscript_eval
{
    meta:
        description = "ASP一句话木马：服务器端JScript以unsafe模式eval、把eval作为函数值传递或用Function构造请求内容，建议清理"
        handle = 1
        decode = 0
        author = "kx"
        date = "2026-12-17"
        parttern = "eval(code, \"unsafe\") / var f = {'E': eval} / new Function(Request(...))"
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
        // code from the request compiled by the Function constructor on
        // the server (a page directive or a server script block, not a
        // browser script)
        $server_directive = /<%@[^%]{0,60}language\s*=\s*["']?(jscript|javascript)/ nocase
        $server_block = /<script[^>]{0,80}(runat\s*=\s*["']?server[^>]{0,80}language\s*=\s*["']?(jscript|javascript)|language\s*=\s*["']?(jscript|javascript)[^>]{0,80}runat\s*=\s*["']?server)/ nocase
        $ctor = /new\s+Function\s*\(\s*([A-Za-z_]\w{0,30}\s*\)|Request\b)/
        $req = /Request\s*(\.\s*(Item|Form|QueryString|Cookies))?\s*[\[(]/
    condition:
        asp_script and
        filesize < 256KB and
        (($server_js and ($unsafe or $two_arg or $eval_value or $eval_comment or $split_unsafe or $split_unsafe2)) or
         (filesize < 16KB and ($server_directive or $server_block) and $ctor and $req))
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
        $save_script = /\.\s*SaveToFile(\s|\()+(server\.mappath\s*\(\s*)?["'][^"'\r\n]{1,200}\.(asp|aspx|asa|cer|cdx|ashx|php|jsp)["']/ nocase
        $shell = /wscript\.shell/ nocase
        $run = /\.\s*run\s*\(?\s*["']/ nocase
        $write = /Cr[e]ateTextFile|SaveToFile/ nocase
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
        // short shifts inside keywords: "e+AHY-al", "+AHs-"
        $shift = /\+A[A-H][A-Za-z0-9+\/]{1,38}-/
    condition:
        lang_asp and
        filesize < 256KB and $codepage and ($utf7 or $shift)
}

// A writer of request data: the text written comes from the request, and
// when it only passes through a variable, the file's path comes from the
// request too (a page that writes what it built itself to a path it chose
// is a publisher, not a writer of request data). Write statements are
// counted from the start of a line or after ":", so commented lines never
// count.
rule asp_request_written_to_file
{
    meta:
        description = "ASP小马：把请求提交的内容写入服务器上的文件，建议清理"
        handle = 1
        decode = 0
        author = "kx"
        date = "2026-12-17"
        parttern = "Set f = fso.CreateTextFile(Request(\"f\")) : f.Write Request(\"text\")"
        lang = "asp"
        tag = "webshell"
    strings:
        $open = /(Cr[e]ateTextFile|OpenTextFile)\s*\(/ nocase
        // Response.Write of the same text only echoes it: counted apart
        // a file object's Write, inside a With block, or chained to the open
        $write_req = /[\r\n:][ \t]*([a-z_]\w*\s*)?\.\s*write(line)?\b(\s|\()+[^\r\n']{0,40}[r]equest\s*[(.]/ nocase
        $chained_req = /(Cr[e]ateTextFile|OpenTextFile)\s*\([^\r\n']{0,160}\)\s*\.\s*write(line)?\b(\s|\()+[^\r\n']{0,40}[r]equest\s*[(.]/ nocase
        $echo_req = /[\r\n:][ \t]*response\s*\.\s*write(line)?\b(\s|\()+[^\r\n']{0,40}[r]equest\s*[(.]/ nocase
        $write_var = /[\r\n:][ \t]*[a-z_]\w*\s*\.\s*write(line)?(\s|\()+[a-z_]\w{0,20}\s*\)?\s*['\r\n:%]/ nocase
        $echo_var = /[\r\n:][ \t]*response\s*\.\s*write(line)?(\s|\()+[a-z_]\w{0,20}\s*\)?\s*['\r\n:%]/ nocase
        $assign = /[\s:][a-z_]\w{0,20}\s*=\s*(trim\s*\(\s*)?[r]equest\s*[(.]/ nocase
        $path_input = /(Cr[e]ateTextFile|OpenTextFile)\s*\(\s*(server\.mappath\s*\(\s*)?(trim\s*\(\s*)?([r]equest\s*[(.]|[a-z_]\w{0,20}\s*[,)])/ nocase
    condition:
        lang_asp and
        filesize < 4KB and $open and
        (#write_req > #echo_req or $chained_req or (#write_var > #echo_var and $assign and $path_input))
}

// The request body or a download kept by an ADODB.Stream at a path the
// request names.
rule asp_request_saved_by_stream
{
    meta:
        description = "ASP小马：用ADODB.Stream把请求内容或下载内容保存到请求指定的路径，建议清理"
        handle = 1
        decode = 0
        author = "kx"
        date = "2026-12-17"
        parttern = "st.Write Request.BinaryRead(...) : st.SaveToFile Server.MapPath(Request(\"n\"))"
        lang = "asp"
        tag = "webshell"
    strings:
        $stream = /adodb\.stream/ nocase
        $save_req = /\.\s*SaveToFile(\s|\()+(server\.mappath\s*\(\s*)?(trim\s*\(\s*)?[r]equest\s*(\(|\.\s*(form|querystring|item)\b)/ nocase
        $body = /binaryread\s*\(|xmlhttp/ nocase
        $write = /\.\s*write(\s|\()+[a-z_]\w*/ nocase
    condition:
        lang_asp and
        filesize < 64KB and $stream and $save_req and $body and $write
}

// Code fetched over HTTP and run: a small page that downloads text with
// XMLHTTP and hands a variable to Execute.
rule asp_fetched_code_executed
{
    meta:
        description = "ASP远程代码后门：用XMLHTTP下载远程文本后用Execute执行，建议清理"
        handle = 1
        decode = 0
        author = "kx"
        date = "2026-12-17"
        parttern = "code = x.ResponseText ... ExecuteGlobal code"
        lang = "asp"
        tag = "webshell"
    strings:
        $http = /xmlhttp/ nocase
        $response = /\.\s*response(text|body)\b/ nocase
        $run = /(\n|<%)([^'\r\n]{0,200}[^.\w'\r\n])?(execute|executeglobal)(\s|\()+[a-z_]\w{0,30}\s*\)?\s*[:\r\n%']/ nocase
        $run_commented = /(\n|<%)[^'\r\n]{0,200}\brem\b[^\r\n]{0,200}[^.\w](execute|executeglobal)(\s|\()+[a-z_]\w{0,30}\s*\)?\s*[:\r\n%']/ nocase
    condition:
        asp_script and
        filesize < 16KB and $http and $response and #run > #run_commented
}

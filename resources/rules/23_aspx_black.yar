// ASP.NET pages, handlers and services (.aspx, .ashx, .asmx): behaviour
// that only a webshell shows. Every rule here is black.
//
// A letter in brackets ("[r]equest", "sess[i]on") matches as the plain
// word does; it only moves the spot where the scanner starts the regex
// away from a prefix or tail that is common in other files ("requ" of
// require, "sion" of version).

// A string variable declared with a request value ("string s =
// Request.Form[...]", "Dim s As String = Request(...)"), for the rules
// that follow that variable into a compiler or a file path: one string
// instead of a copy in each.
private rule aspx_request_in_variable
{
    strings:
        $var = /\b(string|var|Dim)\s+[A-Za-z_]\w{0,30}\s*(As\s+String\s*)?=\s*(Context\.)?[R]equest\s*(\.\s*(Form|QueryString|Params|Item)\s*)?[\[(]/ nocase
    condition:
        $var
}

rule aspx_jscript_eval_of_request
{
    meta:
        description = "ASPX一句话木马：JScript.NET页面用eval执行请求参数，建议清理"
        handle = 1
        decode = 0
        author = "kx"
        date = "2026-12-17"
        parttern = "<%@ Page Language=\"Jscript\"%><%eval(Request.Item[\"pass\"],\"unsafe\");%>"
        lang = "aspx"
        tag = "webshell"
    strings:
        $jscript = /language\s*=\s*["']?jscript/ nocase
        // a call in code: a "//" comment line never starts a statement
        $eval = /(\n|<%|[;{}(=,:]|\breturn)[ \t]*eval\s*\(/
        $req = /Request\s*(\.\s*(Item|Form|QueryString|Params)\s*)?[\[(]/
        $unsafe = /["']unsafe["']|\\x75\\x6e\\x73\\x61/ nocase
        $b64 = "FromBase64String"
        $eval_comment = /eval\s*\(\s*\/\*/
        $split_unsafe = "\"u\"+\"n\"+\"s\""
        $split_unsafe2 = "\"u\" + \"n\" + \"s\""
    condition:
        lang_aspx and
        filesize < 64KB and $jscript and $eval and ($req or $unsafe or $b64 or $eval_comment or $split_unsafe or $split_unsafe2)
}

rule aspx_command_shell
{
    meta:
        description = "ASPX命令执行后门：启动cmd.exe等进程执行页面提交的命令，建议清理"
        handle = 1
        decode = 0
        author = "kx"
        date = "2026-12-17"
        parttern = "ProcessStartInfo(\"cmd.exe\", \"/c \" + txtCmd.Text)"
        lang = "aspx"
        tag = "webshell"
    strings:
        $proc = /ProcessStartInfo|Process\s*\.\s*Start\s*\(|new\s+(System\.Diagnostics\.)?Process\s*\(|StartInfo\s*\.\s*FileName/
        $cmd = /cmd(\.exe)?["']|cmd\.exe|\/bin\/(ba)?sh|powershell/ nocase
        $input = /Request\s*(\.\s*(Item|Form|QueryString|Params)\s*)?[\[(]|\.(Text|text)\b/
        $aspnet = /<%@|runat\s*=\s*["']?server|System\.Web/ nocase
    condition:
        lang_aspx and
        filesize < 2MB and $aspnet and $proc and $cmd and $input
}

rule aspx_assembly_loaded_from_request
{
    meta:
        description = "ASPX加密通信后门：解密请求内容并用Assembly.Load加载执行（冰蝎、哥斯拉一类），建议清理"
        handle = 1
        decode = 0
        author = "kx"
        date = "2026-12-17"
        parttern = "Assembly.Load(Decrypt(Convert.FromBase64String(Request[pass])))"
        lang = "aspx"
        tag = "webshell"
    strings:
        // loading bytes, not an assembly by its name
        $load = /Assembly\s*\.\s*Load\s*\(\s*[^"\s)]|\.\s*Load\s*\(\s*\w+\s*\)\s*\.\s*CreateInstance|GetMethod\s*\(\s*"Load"|\(\s*(System\.Reflection\.)?Assembly\s*\)/
        $body = /Request\s*\.\s*(BinaryRead|InputStream)\b/
        $crypto = /CreateDecryptor|RijndaelManaged|AesManaged|TransformFinalBlock/
        $b64 = "FromBase64String"
        $req = /Request\s*(\.\s*(Item|Form|QueryString|Params|BinaryRead|InputStream)\s*)?[\[(]|Request\s*\.\s*(BinaryRead|InputStream)/
        $load_req = /Assembly\s*\.\s*Load\s*\(\s*(Request|Context\.Request)\s*\./
    condition:
        lang_asp and
        filesize < 1MB and (($load and ($crypto or $b64 or $body) and $req) or $load_req)
}

rule aspx_xslt_script_execution
{
    meta:
        description = "ASPX代码执行后门：借XSLT内嵌脚本执行代码或命令，建议清理"
        handle = 1
        decode = 0
        author = "kx"
        date = "2026-12-17"
        parttern = "<msxsl:script> + XsltSettings(true, true) / Transform"
        lang = "aspx"
        tag = "webshell"
    strings:
        $script = /msxsl:script/ nocase
        $settings = /XsltSettings\s*\(\s*true\s*,\s*true\s*\)|EnableScript\s*=\s*true|XsltSettings\s*\.\s*TrustedXslt/ nocase
        $run = /eval\s*\(|Process|ActiveXObject|wscript\.shell|[R]equest/ nocase
        $transform = /\.\s*(Transform|transformNode)\s*\(/
    condition:
        lang_aspx and
        filesize < 512KB and $script and $transform and ($settings or $run)
}

rule aspx_shell_toolkit
{
    meta:
        description = "ASPX大马：集文件管理、命令执行、注册表与数据库操作于一体的网页后门，建议清理"
        handle = 1
        decode = 0
        author = "kx"
        date = "2026-12-17"
        parttern = "Process + DirectoryInfo + File.Delete + RegistryKey + SqlConnection + IIS"
        lang = "aspx"
        tag = "webshell"
    strings:
        $f1 = /ProcessStartInfo|Process\s*\.\s*Start|StartInfo/
        $f2 = /cmd\.exe/ nocase
        $f3 = "DirectoryInfo"
        $f4 = /File\s*\.\s*Delete|Directory\s*\.\s*Delete/
        $f5 = /SqlConnection|OleDbConnection/
        $f6 = /RegistryKey|Registry\s*\./
        $f7 = /wscript\.shell/ nocase
        $f8 = /StreamWriter|WriteAllText|WriteAllBytes|FileStream/
        $f9 = /PostedFile|\.SaveAs\s*\(/
        $f10 = /GetDrives|DriveInfo/
        $f11 = /W3SVC|metabase|IIS:\/\//
        $f12 = /net\s+user/ nocase
        $f13 = /SocketType\s*\.\s*Raw|TcpClient|new\s+Socket\s*\(/
        $f14 = /File\s*\.\s*(Move|Copy)|Directory\s*\.\s*(Move|CreateDirectory)/
        $f15 = /SetAttributes|LastWriteTime|CreationTime/
        $f16 = /Environment\s*\.\s*(MachineName|UserName|OSVersion)/
        $aspnet = /<%@|runat\s*=\s*["']?server/ nocase
    condition:
        lang_aspx and
        filesize < 4MB and $aspnet and ($f1 or $f7 or $f12) and 7 of ($f*)
}

rule aspx_raw_socket_sniffer
{
    meta:
        description = "ASPX嗅探后门：页面用原始套接字监听服务器网络流量，建议清理"
        handle = 1
        decode = 0
        author = "kx"
        date = "2026-12-17"
        parttern = "new Socket(..., SocketType.Raw, ProtocolType.IP) + IOControl"
        lang = "aspx"
        tag = "webshell"
    strings:
        $raw = /SocketType\s*\.\s*Raw/
        $io = /IOControl|SIO_RCVALL|ReceiveFrom|BeginReceive/
        $aspnet = /<%@|runat\s*=\s*["']?server/ nocase
    condition:
        lang_aspx and
        filesize < 1MB and $aspnet and $raw and $io
}

rule aspx_request_program_started
{
    meta:
        description = "ASPX命令执行后门：按请求参数指定的程序启动进程，把命令写入其标准输入并回显输出，建议清理"
        handle = 1
        decode = 0
        author = "kx"
        date = "2026-12-17"
        parttern = "p.StartInfo.FileName = shell; p.StandardInput.WriteLine(Request.QueryString[...]); p.StandardOutput.ReadToEnd()"
        lang = "aspx"
        tag = "webshell"
    strings:
        $aspnet = /<%@|runat\s*=\s*["']?server/ nocase
        $proc = /new\s+(System\.Diagnostics\.)?Process\s*\(|ProcessStartInfo/
        $redirect = "RedirectStandardOutput"
        $input = /Request\s*\.\s*(QueryString|Form|Item|Params)\s*[\[(]/
        $program = /StartInfo\s*\.\s*FileName\s*=\s*[A-Za-z_]\w{0,30}\s*;/
        $stdin = /StandardInput\s*\.\s*WriteLine\s*\(\s*[A-Za-z_]\w{0,30}\s*\)/
    condition:
        lang_aspx and
        filesize < 2MB and $aspnet and $proc and $redirect and $input and $program and $stdin
}

rule aspx_request_named_file_written
{
    meta:
        description = "ASP.NET小马：把上传或提交的内容保存到请求指定的路径，或写出服务器脚本文件，建议清理"
        handle = 1
        decode = 0
        author = "kx"
        date = "2026-12-17"
        parttern = "Request.Files[0].SaveAs(Server.MapPath(Request[\"f\"])) / new StreamWriter(Request.Form(\"path\"))"
        lang = "aspx"
        tag = "webshell"
    strings:
        $saveas = /\.SaveAs\s*\(\s*(Server\.MapPath\s*\(\s*)?[^;\r\n]{0,60}[R]equest\s*[\[(.]/ nocase
        $writer = /(new\s+StreamWriter|File\.(WriteAllText|WriteAllBytes|AppendAllText|CreateText|Create))\s*\(\s*(Server\.MapPath\s*\(\s*)?[^;\r\n]{0,60}[R]equest\s*[\[(.]/ nocase
        $script_out = /(new\s+StreamWriter|File\.(WriteAllText|AppendAllText|CreateText))\s*\([^;\r\n]{0,80}\.(aspx|asp|ashx|asmx|asa|cer|php|jsp)["']/ nocase
        // or saved under a folder that a request value names
        $save_var = /\.SaveAs\s*\(\s*[A-Za-z_]\w{0,30}\s*\+/
    condition:
        lang_asp and
        filesize < 16KB and ($saveas or $writer or $script_out or ($save_var and aspx_request_in_variable))
}

rule aspx_remote_file_fetched_to_server
{
    meta:
        description = "ASP.NET下载后门：按请求参数从远程地址下载文件保存到服务器，建议清理"
        handle = 1
        decode = 0
        author = "kx"
        date = "2026-12-17"
        parttern = "new WebClient().DownloadFile(Request[\"url\"], Server.MapPath(Request[\"path\"]))"
        lang = "aspx"
        tag = "downloader"
    strings:
        $client = /new\s+(System\.Net\.)?WebClient\s*\(/ nocase
        $download_req = /\.DownloadFile\s*\(\s*[^;\r\n]{0,80}[R]equest\s*[\[(.]/ nocase
        $download_script = /\.DownloadFile\s*\([^;\r\n]{0,120}\.(aspx|asp|ashx|asmx|asa|cer|php|jsp)["']/ nocase
    condition:
        lang_asp and
        filesize < 64KB and $client and ($download_req or $download_script)
}

rule aspx_request_driven_tunnel
{
    meta:
        description = "ASP.NET隧道后门：按请求给出的地址和端口建立TCP连接并保存在会话中，转发请求内容，建议清理"
        handle = 1
        decode = 0
        author = "kx"
        date = "2026-12-17"
        parttern = "new Socket(...); s.Connect(new IPEndPoint(Request[...], port)); Session.Add(\"socket\", s)"
        lang = "aspx"
        tag = "tunnel"
    strings:
        $socket = /new\s+(System\.Net\.Sockets\.)?Socket\s*\(/
        $connect = /\.Connect\s*\(/
        $kept = /Session\s*(\.\s*Add\s*\(|\[)[^;\r\n]{0,40}socket/ nocase
        $target_req = /(IPAddress\.Parse|int\.Parse|Dns\.GetHostAddresses|IPEndPoint)\s*\([^;\r\n]{0,60}Request\s*\./
    condition:
        lang_asp and
        filesize < 256KB and $socket and $connect and ($kept or $target_req)
}

rule aspx_code_compiled_from_request
{
    meta:
        description = "ASPX代码执行后门：用CodeDom编译器即时编译并运行页面提交的源代码，建议清理"
        handle = 1
        decode = 0
        author = "kx"
        date = "2026-12-17"
        parttern = "new CSharpCodeProvider().CompileAssemblyFromSource(cp, Request.Form[\"src\"])"
        lang = "aspx"
        tag = "webshell"
    strings:
        $compile = /CompileAssemblyFromSource\s*\(/
        $direct = /CompileAssemblyFromSource\s*\([^;]{0,120}(Request\s*(\.\s*(Form|QueryString|Params|Item)\s*)?[\[(]|\.\s*Text\b)/
        $run = /CompiledAssembly|\.\s*CreateInstance\s*\(|\.\s*Invoke\s*\(/
    condition:
        lang_aspx and
        filesize < 256KB and $compile and $run and ($direct or (filesize < 16KB and aspx_request_in_variable))
}

rule aspx_reflection_hidden_type
{
    meta:
        description = "ASPX混淆后门：拼接或解码类名后经反射调用其方法执行请求内容，建议清理"
        handle = 1
        decode = 0
        author = "kx"
        date = "2026-12-17"
        parttern = "Type.GetType(\"System.Diag\" + \"nostics.Pro\" + \"cess\").GetMethod(\"Start\").Invoke(null, ... Request[...])"
        lang = "aspx"
        tag = "obfuscated"
    strings:
        $type_pieces = /GetType\s*\(\s*"[\w.]{1,30}"\s*\+\s*"/
        $method_pieces = /GetMethod\s*\(\s*"\w{0,20}"\s*\+\s*"/
        $type_var = /Type\s*\.\s*GetType\s*\(\s*[A-Za-z_]\w{0,30}\s*\)/
        $b64 = "FromBase64String"
        $invoke = /GetMethod\s*\([^;]{0,200}\.\s*Invoke\s*\(/
        $req = /Request\s*(\.\s*(Form|QueryString|Params|Item)\s*)?[\[(]/
    condition:
        lang_aspx and
        filesize < 256KB and $invoke and $req and ($type_pieces or $method_pieces or ($type_var and $b64))
}

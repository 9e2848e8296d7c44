// ASP.NET: signs common in webshells that may also occur in ordinary pages.
// Every rule here is suspicious.
// "[r]equest" matches as "request" does; the bracket keeps the scanner
// from starting the regex at "requ", common in other files (require).

rule aspx_request_path_file_access
{
    meta:
        description = "疑似ASPX文件管理后门：按页面提交的路径读写、列出、删除或上传文件，建议人工鉴定"
        decode = 0
        author = "kx"
        date = "2026-12-17"
        parttern = "new StreamWriter(txtPath.Text) / PostedFile.SaveAs(...) / DirectoryInfo(Request[...])"
        lang = "aspx"
        tag = "filemanager"
    strings:
        $write = /new\s+(System\.IO\.)?(StreamWriter|FileStream|DirectoryInfo|FileInfo)\s*\(\s*(this\.)?\w+\s*\.\s*Text|new\s+(System\.IO\.)?(StreamWriter|FileStream|DirectoryInfo|FileInfo)\s*\(\s*Request/
        $io = /File\s*\.\s*(WriteAllText|WriteAllBytes|Delete|ReadAllText|ReadAllBytes)\s*\(\s*(Request|(this\.)?\w+\s*\.\s*Text)/
        $download = /Response\s*\.\s*(WriteFile|TransmitFile)\s*\(\s*\w+\s*\)/
        $req_path = /Request\s*(\.\s*(Params|QueryString|Form|Item)\s*)?\[\s*"(file|path|dir|directory|folder|f|p)"\s*\]/
        $save = /PostedFile\s*\.\s*SaveAs\s*\(|\.SaveAs\s*\(\s*(Server\s*\.\s*MapPath\s*\(\s*)?(Request|(this\.)?\w+\s*\.\s*Text)/
        $aspnet = /<%@|runat\s*=\s*["']?server/ nocase
    condition:
        lang_aspx and
        filesize < 2MB and $aspnet and (any of ($write, $io, $save) or ($download and $req_path))
}

rule aspx_sql_console
{
    meta:
        description = "疑似ASPX数据库管理后门：执行页面提交的连接串与SQL语句，建议人工鉴定"
        decode = 0
        author = "kx"
        date = "2026-12-17"
        parttern = "new SqlCommand(txtSql.Text, ...) with ConnectionString = txtConnection.Text"
        lang = "aspx"
        tag = "database"
    strings:
        $conn = /(SqlConnection|OleDbConnection|OdbcConnection|MySqlConnection|OracleConnection)/
        $cmd_input = /new\s+(SqlCommand|OleDbCommand|OdbcCommand|SqlDataAdapter|OleDbDataAdapter)\s*\(\s*(\w+\s*\.\s*Text|Request)/
        $conn_input = /ConnectionString\s*=\s*(\w+\s*\.\s*Text|[R]equest)|(server|data source)\s*=\s*"\s*\+\s*\w+/ nocase
        $aspnet = /<%@|runat\s*=\s*["']?server/ nocase
    condition:
        lang_aspx and
        filesize < 2MB and $aspnet and $conn and ($cmd_input or $conn_input)
}

rule aspx_dynamic_code
{
    meta:
        description = "疑似ASPX后门：页面动态编译或加载代码（CodeDom、Assembly.Load、eval），建议人工鉴定"
        decode = 0
        author = "kx"
        date = "2026-12-17"
        parttern = "CompileAssemblyFromSource / Assembly.Load / eval"
        lang = "aspx"
        tag = "webshell"
    strings:
        // compiling source text; a provider that compiles the site's own
        // files says nothing
        $compile = /CompileAssemblyFromSource|CompileAssemblyFromDom/
        $load = /Assembly\s*\.\s*Load\s*\(\s*[^"\s)]/
        $eval = /(\n|<%|[;{}(=,:]|\breturn)[ \t]*eval\s*\(\s*[A-Za-z_]/
        $jscript = /language\s*=\s*["']?jscript/ nocase
        $aspnet = /<%@|runat\s*=\s*["']?server/ nocase
    condition:
        lang_aspx and
        filesize < 2MB and $aspnet and ($compile or $load or ($jscript and $eval))
}

rule aspx_registry_and_directory_probe
{
    meta:
        description = "疑似ASPX提权探测脚本：遍历注册表各根键并探测目录读写权限，建议人工鉴定"
        decode = 0
        author = "kx"
        date = "2026-12-17"
        parttern = "Registry.LocalMachine / Users / ClassesRoot ... + File.Create / File.Delete"
        lang = "aspx"
        tag = "recon"
    strings:
        $h1 = "Registry.LocalMachine"
        $h2 = "Registry.Users"
        $h3 = "Registry.ClassesRoot"
        $h4 = "Registry.CurrentConfig"
        $h5 = "Registry.CurrentUser"
        $fs = /File\s*\.\s*(Create|Delete|GetAttributes)|Directory\s*\.\s*(GetDirectories|CreateDirectory)/
        $aspnet = /<%@|runat\s*=\s*["']?server/ nocase
    condition:
        lang_aspx and
        filesize < 1MB and $aspnet and 3 of ($h*) and $fs
}

rule aspx_small_upload_to_client_name
{
    meta:
        description = "疑似ASP.NET上传小马：极小的页面把上传文件按客户端给出的文件名保存到服务器，建议人工鉴定"
        decode = 0
        author = "kx"
        date = "2026-12-17"
        parttern = "tiny page: Request.Files[0].SaveAs(Server.MapPath(\".\") + \"\\\\\" + file.FileName)"
        lang = "aspx"
        tag = "upload"
    strings:
        $files = /[R]equest\s*\.\s*Files/ nocase
        $saveas = /\.SaveAs\s*\([^;\r\n]{0,120}(\.FileName|GetFileName\s*\()/ nocase
    condition:
        lang_asp and
        filesize < 3KB and $files and $saveas
}

rule aspx_registry_browser
{
    meta:
        description = "疑似ASP.NET注册表浏览后门：页面按请求给出的路径列出注册表键和值，建议人工鉴定"
        decode = 0
        author = "kx"
        date = "2026-12-17"
        parttern = "path = Request[...]; Registry.LocalMachine.OpenSubKey(path).GetSubKeyNames() / GetValueNames()"
        lang = "aspx"
        tag = "recon"
    strings:
        $open = /OpenSubKey\s*\(/
        $list = /\.(GetSubKeyNames|GetValueNames)\s*\(/
        $req = /Request\s*(\.\s*(QueryString|Form|Params)\s*)?\[/
    condition:
        lang_asp and
        filesize < 32KB and $open and $list and $req
}

rule aspx_keyed_backdoor_class_stub
{
    meta:
        description = "疑似ASP.NET后门加载页：极小页面只以一串十六进制密钥实例化外部程序集中的类，建议人工鉴定"
        decode = 0
        author = "kx"
        date = "2026-12-17"
        parttern = "<script runat=\"server\"> new A.B.C(\"add6bb58e139be10\"); </script>"
        lang = "aspx"
        tag = "webshell"
    strings:
        $new = /new\s+[A-Za-z_]\w{0,40}(\.[A-Za-z_]\w{0,40}){1,4}\s*\(\s*"[0-9a-fA-F]{16,64}"\s*\)/
    condition:
        lang_aspx and
        filesize < 1KB and $new
}

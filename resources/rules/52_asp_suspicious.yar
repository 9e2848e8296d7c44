// Classic ASP: signs common in webshells that may also occur in ordinary
// pages. Every rule here is suspicious.
// A letter in brackets ("[r]equest", "Cr[e]ateTextFile") matches as the
// plain word does; it keeps the scanner from starting the regex at a
// prefix common in other files ("requ" of require, "crea" of create).

rule asp_request_path_file_access
{
    meta:
        description = "疑似ASP文件管理后门：用FileSystemObject按请求参数读写、列出或删除文件，建议人工鉴定"
        decode = 0
        author = "kx"
        date = "2026-12-17"
        parttern = "Scripting.FileSystemObject + GetFolder(Request(...)) / drive listing / most file operations"
        lang = "asp"
        tag = "filemanager"
    strings:
        $fso = /scripting\s*\.\s*filesystemobject|"Script"\s*&\s*"ing/ nocase
        $direct = /(GetFolder|GetFile|CreateTextFile|OpenTextFile|DeleteFile|DeleteFolder|CopyFile|MoveFile|CreateFolder|CopyFolder|MoveFolder)\s*\(\s*([r]equest|server\.mappath\s*\(\s*[r]equest|trim\s*\(\s*[r]equest)\s*(\(\s*"|\.\s*(form|querystring|item)\b)/ nocase
        $drives = /\.Drives\b|DriveType|AvailableSpace|FreeSpace/ nocase
        $o1 = /GetFolder\s*\(/ nocase
        $o2 = /Cr[e]ateTextFile\s*\(/ nocase
        $o3 = /OpenTextFile\s*\(/ nocase
        $o4 = /De[l]eteFile\s*\(/ nocase
        $o5 = /De[l]eteFolder\s*\(/ nocase
        $o6 = /Co[p]yFile\s*\(/ nocase
        $o7 = /Mo[v]eFile\s*\(/ nocase
        $o8 = /Cr[e]ateFolder\s*\(/ nocase
        $o9 = /\.Attributes\s*=/ nocase
        $o10 = /\.DateLastModified/ nocase
    condition:
        lang_asp and
        filesize < 2MB and $fso and asp_request_read and ($direct or $drives or 6 of ($o*))
}

rule asp_remote_download
{
    meta:
        description = "疑似ASP下载后门：从远程地址下载内容并保存为文件，建议人工鉴定"
        decode = 0
        author = "kx"
        date = "2026-12-17"
        parttern = "XMLHTTP + ADODB.Stream.SaveToFile"
        lang = "asp"
        tag = "downloader"
    strings:
        $http = /xmlhttp/ nocase
        $stream = /adodb\.stream/ nocase
        $save = /SaveToFile/ nocase
        $from_request = /\.open\s*\(?\s*"(GET|POST)"\s*,\s*(trim\s*\(\s*)?[r]equest|SaveToFile\s*\(?\s*([r]equest|server\.mappath\s*\(\s*[r]equest)/ nocase
        $script_ext = /\.\s*SaveToFile[^\r\n]{0,80}\.(asp|aspx|asa|cer|cdx|php|jsp)["']/ nocase
        // or, in a small page, the address and the path through variables
        // that the request fills
        $open_var = /\.open\s*\(?\s*"(GET|POST)"\s*,\s*[a-z_]\w{0,20}\s*,/ nocase
        $save_var = /\.\s*SaveToFile(\s|\()+[a-z_]\w{0,20}\s*[,)\r\n]/ nocase
        $assign = /[\s:][a-z_]\w{0,20}\s*=\s*(trim\s*\(\s*)?[r]equest\s*(\(|\.\s*(form|querystring|item)\b)/ nocase
    condition:
        lang_asp and
        filesize < 256KB and $http and $stream and $save and
        ($from_request or $script_ext or (filesize < 8KB and $open_var and $save_var and #assign >= 2))
}

rule asp_database_manager
{
    meta:
        description = "疑似ASP数据库管理后门：执行请求提交的SQL语句，建议人工鉴定"
        decode = 0
        author = "kx"
        date = "2026-12-17"
        parttern = "ADODB.Connection ... conn.Execute(Request(\"sql\"))"
        lang = "asp"
        tag = "database"
    strings:
        $conn = /adodb\.connection/ nocase
        // the whole statement from the request: passed straight to Execute,
        // or a SQL variable that is the request value and nothing else (a
        // page that builds its own SQL around request values is no console)
        $exec_req = /\.\s*execute(\s|\()+(trim\s*\(\s*)?[r]equest\s*(\(|\.\s*(form|querystring|item)\b)/ nocase
        $sql_is_req = /[\s:](sql|query)\w{0,10}\s*=\s*(trim\s*\(\s*)?[r]equest\s*(\.\s*(form|querystring|item)\s*)?\(\s*"[^"\r\n]{1,20}"\s*\)\s*\)?\s*['\r\n:]/ nocase
        $exec_sql = /\.\s*execute(\s|\()+(sql|query)/ nocase
    condition:
        lang_asp and
        filesize < 2MB and $conn and ($exec_req or ($sql_is_req and $exec_sql))
}

rule asp_tiny_script_input_to_object
{
    meta:
        description = "疑似ASP小马：极小的脚本读取请求参数并调用代码执行、文件写入或命令执行组件，建议人工鉴定"
        decode = 0
        author = "kx"
        date = "2026-12-17"
        parttern = "tiny page: Request(...) + Execute / Eval / WScript.Shell"
        lang = "asp"
        tag = "webshell"
    strings:
        $req = /[r]equest\s*(\(|\.\s*(form|querystring|item|binaryread)\b|\[)/ nocase
        $o1 = /[^.\w'](execute|executeglobal|eval)(\s+|\s*\(\s*)[a-z_]\w{0,30}\s*\)?\s*[:\r\n%]/ nocase
        $hook = /call\s+execute\s*\(/ nocase
        $o2 = /wscript\.shell|shell\.application/ nocase
        $o2_run = /\.\s*(exec|run|shellexecute)\b/ nocase
        $commented = /(\n|<%)[^'\r\n]{0,200}(\brem\b|')[^\r\n]{0,200}[^.\w'](execute|executeglobal|eval)(\s+|\s*\(\s*)[a-z_]\w{0,30}\s*\)?\s*[:\r\n%]/ nocase
    condition:
        lang_asp and
        filesize < 2KB and $req and (#o1 > #hook + #commented or ($o2 and $o2_run))
}

rule asp_split_program_id
{
    meta:
        description = "疑似ASP后门：把组件名等字符串拆成多段拼接以躲避检测，建议人工鉴定"
        decode = 0
        author = "kx"
        date = "2026-12-17"
        parttern = "CreateObject(\"scr\"&\"ipt\"&\"ing\"&\".\"&\"fil\"&...)"
        lang = "asp"
        tag = "obfuscated"
    strings:
        // the component name handed to CreateObject is itself a chain of
        // pieces, or a variable given such a chain of name pieces
        $in_call = /cr[e]ateobject\s*\(\s*"[A-Za-z.]{1,20}"\s*&\s*"[A-Za-z.]{1,20}"\s*&/ nocase
        $chr_call = /cr[e]ateobject\s*\(\s*(chrw?\s*\(\s*\d+\s*\)\s*&\s*){3}/ nocase
        $split_var = /=\s*"[A-Za-z]{1,6}"&"[A-Za-z.]{1,6}"&"[A-Za-z.]{1,6}"&"[A-Za-z.]{1,6}"&"/
        $call_var = /cr[e]ateobject\s*\(\s*[a-z_]\w*\s*\)/ nocase
    condition:
        lang_asp and
        filesize < 2MB and ($in_call or $chr_call or ($split_var and $call_var))
}

rule asp_server_variables_dump
{
    meta:
        description = "疑似ASP探测页面：列出全部服务器变量，泄露服务器路径与配置，建议人工鉴定"
        decode = 0
        author = "kx"
        date = "2026-12-17"
        parttern = "For Each name In Request.ServerVariables ... Response.Write"
        lang = "asp"
        tag = "recon"
    strings:
        $each = /for\s+each\s+\w+\s+in\s+[r]equest\.servervariables/ nocase
    condition:
        lang_asp and
        filesize < 16KB and $each
}

rule asp_database_dump
{
    meta:
        description = "疑似ASP拖库脚本：取消脚本超时后连接数据库导出表内容，建议人工鉴定"
        decode = 0
        author = "kx"
        date = "2026-12-17"
        parttern = "Server.ScriptTimeout = 2147483647 + database connection + select ... from"
        lang = "asp"
        tag = "database"
    strings:
        $conn = /adodb\.connection|adodb\.recordset/ nocase
        // pages copied from the web keep their no-break spaces (C2 A0)
        $select = /select[\s\xc2\xa0]+(top[\s\xc2\xa0]+\d+[\s\xc2\xa0]+)?[\w\[\],.* \xc2\xa0]{1,80}[\s\xc2\xa0]+from[\s\xc2\xa0]/ nocase
        // a dump asks for no time limit at all (months of seconds); ordinary
        // pages that run long ask for a day at most
        $endless = /server\.scripttimeout[\s\xc2\xa0]*=[\s\xc2\xa0]*\d{8}/ nocase
        $conn_net = /new\s+(SqlConnection|OleDbConnection|OdbcConnection)\s*\(/ nocase
    condition:
        lang_asp and
        filesize < 64KB and $select and ($conn or $conn_net) and $endless
}

// JSP and JSPX: signs that are common in webshells but may also occur in
// ordinary pages. Every rule here is suspicious.

rule jsp_request_path_file_access
{
    meta:
        description = "疑似JSP文件管理后门：按请求参数给出的路径读取、列出或写入文件，建议人工鉴定"
        decode = 0
        author = "kx"
        date = "2026-12-17"
        parttern = "new File(request.getParameter(\"file\")) / new FileOutputStream(path) with path from the request"
        lang = "jsp"
        tag = "filemanager"
    strings:
        $direct = /new\s+(java\.io\.)?(File|FileInputStream|FileOutputStream|FileReader|FileWriter|RandomAccessFile)\s*\(\s*request\s*\.\s*getParameter/
        $write = /new\s+(java\.io\.)?(FileOutputStream|FileWriter|RandomAccessFile|PrintWriter)\s*\(/
        $param = /request\s*\.\s*getParameter\s*\(\s*"(path|file|filename|fileName|f|p|dir|url|content|context|text|data)"/
    condition:
        lang_jsp and
        filesize < 1MB and ($direct or ($write and $param))
}

rule jsp_database_dump
{
    meta:
        description = "疑似JSP拖库脚本：连接数据库并把查询结果导出到文件，建议人工鉴定"
        decode = 0
        author = "kx"
        date = "2026-12-17"
        parttern = "DriverManager.getConnection(...) + executeQuery(...) + FileOutputStream"
        lang = "jsp"
        tag = "database"
    strings:
        $conn = /DriverManager\s*\.\s*getConnection\s*\(/
        $query = /executeQuery\s*\(/
        $file = /new\s+(java\.io\.)?(FileOutputStream|FileWriter|OutputStreamWriter)\s*\(/
        $param = /request\s*\.\s*getParameter\s*\(/
    condition:
        lang_jsp and
        filesize < 1MB and $conn and $query and ($file or $param)
}

rule jsp_upload_to_client_name
{
    meta:
        description = "疑似JSP上传后门：解析上传请求并按客户端给出的文件名保存，建议人工鉴定"
        decode = 0
        author = "kx"
        date = "2026-12-17"
        parttern = "lastIndexOf(\"filename=\") ... new FileOutputStream(...)"
        lang = "jsp"
        tag = "upload"
    strings:
        $filename = "filename=" nocase
        $stream = /getInputStream\s*\(\s*\)/
        $write = /new\s+(java\.io\.)?(FileOutputStream|FileWriter)\s*\(/
    condition:
        lang_jsp and
        filesize < 256KB and $filename and $stream and $write
}

rule jsp_embedded_interpreter
{
    meta:
        description = "疑似JSP代码执行后门：页面内嵌脚本解释器并执行输入的代码，建议人工鉴定"
        decode = 0
        author = "kx"
        date = "2026-12-17"
        parttern = "new PythonInterpreter(...).exec(command)"
        lang = "jsp"
        tag = "webshell"
    strings:
        $engine = /PythonInterpreter|GroovyShell|bsh\.Interpreter|ScriptEngineManager|JShell/
        $run = /\.\s*(eval|exec|evaluate)\s*\(/
        $run_fixed = /\.\s*(eval|exec|evaluate)\s*\(\s*"[^"\r\n]*"\s*\)/
        $jsp = /<%|<jsp:|jsp:root/
    condition:
        lang_jsp and
        filesize < 1MB and $jsp and $engine and #run > #run_fixed
}

rule jsp_reflection_or_file_manager
{
    meta:
        description = "疑似JSP后门：按请求参数通过反射调用方法，或浏览、删除、改名服务器文件，建议人工鉴定"
        decode = 0
        author = "kx"
        date = "2026-12-17"
        parttern = "Class.forName(...).getMethod(...).invoke(...) / listFiles() + delete() + getParameter"
        lang = "jsp"
        tag = "webshell"
    strings:
        $param = /getParameter\s*\(/
        // a class named by something other than a literal (a JDBC driver
        // by its literal name says nothing)
        $forname = /Class\s*\.\s*forName\s*\(\s*[^"\s]/
        $invoke = /\.\s*invoke\s*\(/
        $list = /\.\s*(listFiles|listRoots)\s*\(/
        $change = /\.\s*(delete|renameTo|setLastModified)\s*\(/
        $loader = /defineClass|ClassLoader\s*\.\s*getSystemClassLoader/
        $jsp = /<%|<jsp:|jsp:root/
    condition:
        lang_jsp and
        filesize < 2MB and $jsp and $param and (($forname and $invoke) or ($list and $change) or $loader)
}

// Perl/CGI, ColdFusion and compiled Java: behaviour that only a backdoor
// shows. Every rule here is black.

rule perl_socket_shell
{
    meta:
        description = "Perl反弹/绑定shell：把套接字接到标准输入输出并启动系统shell，建议清理"
        handle = 1
        decode = 0
        author = "kx"
        date = "2026-12-17"
        parttern = "socket(...); open(STDIN, \">&SOCKET\"); exec(\"/bin/sh\")"
        lang = "pl"
        tag = "backdoor"
    strings:
        $socket = /socket\s*\(|IO::Socket::INET|use\s+Socket/
        $dup = /open\s*\(?\s*(STDIN|STDOUT|STDERR)\s*,\s*["']?[<>+]*&/
        $shell = /\/bin\/(ba)?sh|cmd\.exe/
        $exec = /\b(system|exec)\s*[\s(]/
        $listen = /\blisten\s*\(|\baccept\s*\(|Listen\s*=>/
    condition:
        lang_perl and
        filesize < 2MB and $socket and $shell and ($dup or ($exec and $listen))
}

rule perl_cgi_command_shell
{
    meta:
        description = "Perl CGI命令执行后门：读取网页提交的参数并交给系统命令执行，建议清理"
        handle = 1
        decode = 0
        author = "kx"
        date = "2026-12-17"
        parttern = "ReadParse / param('cmd') / QUERY_STRING ... system($cmd) / `$cmd` / open(CMD, \"$cmd|\")"
        lang = "pl"
        tag = "webshell"
    strings:
        $cgi = /QUERY_STRING|CONTENT_LENGTH|ReadParse|\bparam\s*\(|CGI->new|new\s+CGI\b|use\s+CGI\b/
        $html = /Content-type:\s*text\/html/ nocase
        $run1 = /\b(system|exec)\s*[\s(]\s*\$/
        $run2 = /`\$\w{1,30}`/
        $run3 = /\bqx\s*[\/({\[]/
        $run4 = /open\s*\(?\s*\w+\s*,\s*["']?[^"'\n]{0,40}\$\w+[^"'\n]{0,40}\|\s*["']/
        $cmd_field = /name\s*=\s*\\?["']?(cmd|command|c)\\?["'\s>]|\{\s*['"]?(cmd|command)['"]?\s*\}/ nocase
    condition:
        lang_perl and
        filesize < 2MB and $cgi and $html and any of ($run*) and $cmd_field
}

rule perl_irc_bot
{
    meta:
        description = "Perl IRC控制后门：连接IRC服务器接收指令并执行系统命令，建议清理"
        handle = 1
        decode = 0
        author = "kx"
        date = "2026-12-17"
        parttern = "PRIVMSG / JOIN ... system($cmd)"
        lang = "pl"
        tag = "backdoor"
    strings:
        $privmsg = "PRIVMSG"
        $join = /JOIN\s+[#$]/
        $nick = /NICK\s+\$/
        $socket = /IO::Socket|socket\s*\(/
        $run = /\b(system|exec)\s*[\s(]|`\$|\bqx\s*[\/({\[]/
    condition:
        lang_perl and
        filesize < 2MB and $privmsg and $join and $nick and $socket and $run
}

rule cfm_command_shell
{
    meta:
        description = "ColdFusion命令执行后门：用cfexecute执行表单提交的命令，建议清理"
        handle = 1
        decode = 0
        author = "kx"
        date = "2026-12-17"
        parttern = "<cfexecute name=\"cmd.exe\" arguments=\"/c #form.cmd#\">"
        lang = "cfm"
        tag = "webshell"
    strings:
        $exec = /<cfexecute\b/ nocase
        $input = /#\s*(form|url)\.\w+\s*#|#cmd#|IsDefined\s*\(\s*["'](form|url)\./ nocase
        $runtime = /createObject\s*\(\s*["']java["']\s*,\s*["']java\.lang\.Runtime["']\s*\)/ nocase
    condition:
        lang_cfm and
        filesize < 1MB and (($exec and $input) or $runtime)
}

rule java_class_caidao_server
{
    meta:
        description = "Java后门类：实现菜刀通信协议并执行系统命令，建议清理"
        handle = 1
        decode = 0
        author = "kx"
        date = "2026-12-17"
        parttern = "class file with java/lang/Runtime + \"->|\" ... \"|<-\""
        lang = "java"
        tag = "webshell"
    strings:
        $runtime = "java/lang/Runtime"
        $open = "->|"
        $close = "|<-"
    condition:
        uint32be(0) == 0xCAFEBABE and $runtime and $open and $close
}

rule caidao_protocol_server
{
    meta:
        description = "菜刀类后门服务端：按菜刀通信协议（->| ... |<-）返回命令、文件与数据库操作结果，建议清理"
        handle = 1
        decode = 0
        author = "kx"
        date = "2026-12-17"
        parttern = "print(\"->|\") ... exec / file listing ... print(\"|<-\")"
        lang = "jsp"
        tag = "webshell"
    strings:
        $open = /["']->\|["']/
        $close = /["']\|<-["']/
        $exec = /getRuntime|ProcessBuilder|Process\s*\.\s*Start|ProcessStartInfo|wscript\.shell|shell_exec|passthru|popen/ nocase
        $file = /listFiles|DirectoryInfo|GetFolder|scandir|opendir/ nocase
    condition:
        lang_web and
        filesize < 2MB and $open and $close and ($exec or $file)
}

rule database_command_execution
{
    meta:
        description = "数据库提权后门：通过MySQL UDF或SQL Server的xp_cmdshell/sp_oacreate执行系统命令，建议清理"
        handle = 1
        decode = 0
        author = "kx"
        date = "2026-12-17"
        parttern = "CREATE FUNCTION cmdshell RETURNS STRING SONAME 'udf.dll' / exec master..xp_cmdshell"
        lang = "php"
        tag = "webshell"
    strings:
        $udf = /returns\s+(string|integer|real)\s+soname/ nocase
        $xp = /xp_cmdshell/ nocase
        // in classic ASP only where it is run or switched on: keyword lists
        // of injection filters name it too
        $xp_run = /(exec(ute)?\s+|master\s*\.\s*(dbo)?\s*\.\s*)xp_cmdshell\s*(['(\xe2]|\\")|(sp_configure|addextendedproc)\s*\(?\s*'xp_cmdshell'/ nocase
        $oa = /sp_oacreate/ nocase
        $shell = /wscript\.shell|shell\.application/ nocase
        $mof = "ActiveScriptEventConsumer" nocase
        $dump = /into\s+(dump|out)file/ nocase
        $input = /\$_(POST|GET|REQUEST|COOKIE)\b|request\s*[\[(.]|\.Text\b|getParameter\s*\(/ nocase
    condition:
        lang_web and
        filesize < 4MB and ($udf or (((($xp and not lang_asp) or $xp_run) or ($oa and $shell) or ($mof and $dump)) and $input))
}

rule servu_privilege_escalation
{
    meta:
        description = "Serv-U提权后门：连接Serv-U管理端口添加用户并用SITE EXEC执行系统命令，建议清理"
        handle = 1
        decode = 0
        author = "kx"
        date = "2026-12-17"
        parttern = "SITE MAINTENANCE / -SETUSERSETUP ... SITE EXEC"
        lang = "php"
        tag = "webshell"
    strings:
        $site = /SITE\s+(EXEC|MAINTENANCE)/ nocase
        $setup = /-SETUSERSETUP|-SETDOMAIN|LocalAdministrator|43958/ nocase
        $conn = /fsockopen|socket_create|Winsock|TcpClient|new\s+Socket|XMLHTTP/ nocase
    condition:
        lang_web and
        filesize < 4MB and $site and ($setup or $conn)
}

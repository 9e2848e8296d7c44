// Perl, ColdFusion and compiled Java: signs common in attack tools and
// backdoors that may also occur elsewhere. Every rule here is suspicious.

rule perl_attack_tool
{
    meta:
        description = "疑似Perl攻击工具：批量篡改网页、本地提权或漏洞扫描类脚本，建议人工鉴定"
        decode = 0
        author = "kx"
        date = "2026-12-17"
        parttern = "deface / exploit / rootshell / index.php list ... in a Perl script"
        lang = "pl"
        tag = "hacktool"
    strings:
        $perl1 = /#!\s*\/usr\/(local\/)?bin\/perl/
        $perl2 = /\buse\s+(strict|Socket|Getopt::Std|FileHandle|IO::Socket)\b/
        $perl3 = /\bprint\s+["'$]|\bmy\s+\$|\bsub\s+\w+\s*\{|<stdin>|<STDIN>/
        $w1 = /deface/ nocase
        $w2 = /exploit/ nocase
        $w3 = /rootshell|root\s+shell|\bsetuid\s*\(\s*0/ nocase
        $w4 = /backdoor|connect\s*back|bind\s*shell/ nocase
        $w5 = /hack(er|ed|ing)?\b/ nocase
        $w6 = /coded\s+by|priv8|greetz/ nocase
        $w7 = /index\.(php|asp|html?)['"]\s*,\s*['"]index\.(php|asp|html?)|default\.(asp|html?)['"]\s*,/ nocase
        $w8 = /(include|require)(_once)?\s*\\?\$/
        $w9 = /system\s*\(?\s*["']\.\/\w+/
        $w10 = /\/etc\/(passwd|shadow)|\/tmp\/\w+/
        $w11 = /chmod\s+([ugo]*\+s|[4-7][0-7]{3})\b/
        $w12 = /gcc\s[^\n]{0,40}-o\s/
        // a guessed x86 stack address, stepped through by return-address brute force
        $w13 = /0x[bB][fF]{3}[0-9a-fA-F]{4}\b/
        // a library module (its documentation may speak of exploits and
        // backdoors) is not a tool
        $package = /(^|\n)package\s+\w+(::\w+)*\s*;/
    condition:
        lang_perl and
        filesize < 2MB and any of ($perl*) and 2 of ($w1, $w3, $w4, $w5, $w6, $w7, $w9, $w11, $w12, $w13) and 3 of ($w*) and
        not $package
}

rule perl_cgi_file_browser
{
    meta:
        description = "疑似Perl CGI文件管理后门：按请求参数给出的路径列目录或下载文件，建议人工鉴定"
        decode = 0
        author = "kx"
        date = "2026-12-17"
        parttern = "QUERY_STRING path=... opendir / open(FILE, \"< $path\")"
        lang = "pl"
        tag = "filemanager"
    strings:
        $cgi = /QUERY_STRING|ReadParse|\bparam\s*\(|use\s+CGI\b/
        $dir = /opendir\s*\(/
        $read = /open\s*\(?\s*\w+\s*,\s*["']<?\s*\$\w+/
        $upload = /multipart\/form-data/ nocase
        $html = /Content-type:/ nocase
    condition:
        lang_perl and
        filesize < 2MB and $cgi and $html and ($dir or $read or $upload)
}

rule cfm_file_or_database_tool
{
    meta:
        description = "疑似ColdFusion后门：按表单参数读写文件、上传或执行SQL，或为加密模板，建议人工鉴定"
        decode = 0
        author = "kx"
        date = "2026-12-17"
        parttern = "<cffile action=\"write\" file=\"#form.path#\"> / <cfquery>#form.sql#</cfquery> / encrypted template"
        lang = "cfm"
        tag = "webshell"
    strings:
        $file = /<cffile\b[^>]{0,200}#\s*(form|url)\./ nocase
        $upload = /<cffile\b[^>]{0,100}action\s*=\s*["']upload/ nocase
        $query = /<cfquery\b[^>]{0,200}>\s*#\s*(form|url)\./ nocase
        $encrypted = "Allaire Cold Fusion Template"
        $exec = /<cfexecute\b/ nocase
    condition:
        lang_cfm and
        filesize < 2MB and any of them
}

rule java_class_reverse_shell
{
    meta:
        description = "疑似Java反弹shell：类文件同时使用网络套接字和Runtime执行命令，建议人工鉴定"
        decode = 0
        author = "kx"
        date = "2026-12-17"
        parttern = "class file with java/net/Socket + java/lang/Runtime.exec"
        lang = "java"
        tag = "backdoor"
    strings:
        $runtime = "java/lang/Runtime"
        $exec = "Ljava/lang/Process;"
        $socket = /java\/net\/(Server)?Socket\x01|java\/net\/(Server)?Socket;|java\/nio\/channels\/ServerSocketChannel/
    condition:
        uint32be(0) == 0xCAFEBABE and $runtime and $exec and $socket
}

rule perl_cgi_runs_commands
{
    meta:
        description = "疑似Perl CGI后门：网页脚本读取请求参数并执行系统命令或建立网络连接，建议人工鉴定"
        decode = 0
        author = "kx"
        date = "2026-12-17"
        parttern = "CGI input + system / exec / `...` / qx / open(... |) / socket"
        lang = "pl"
        tag = "webshell"
    strings:
        $cgi = /QUERY_STRING|CONTENT_LENGTH|ReadParse|\bparam\s*\(|CGI->new|new\s+CGI\b|use\s+CGI\b/
        $run1 = /\b(system|exec)\s*[\s(]\s*["'$]/
        $run2 = /`\$\w{1,30}/
        $run3 = /\bqx\s*[\/({\[]/
        $run4 = /open\s*\(?\s*\w+\s*,\s*["'][^"'\n]{0,60}\|\s*["']/
        $run5 = /IO::Socket|socket\s*\(/
        $perl = /#!\s*\S*perl|\buse\s+(strict|warnings|Socket|CGI|IO::Socket)\b|\$ENV\s*\{|\bmy\s*[$@%(]|&ReadParse|\bsub\s+\w+\s*\{/
        $package = /(^|\n)package\s+\w+(::\w+)*\s*;/
    condition:
        lang_perl and
        // a module that serves pages over its own socket is a front end,
        // not a page that runs commands
        filesize < 48KB and $perl and $cgi and (any of ($run1, $run2, $run3, $run4) or ($run5 and not $package))
}

rule perl_network_backdoor
{
    meta:
        description = "疑似Perl后门：脚本建立网络连接或监听端口，并执行系统命令或派生子进程，建议人工鉴定"
        decode = 0
        author = "kx"
        date = "2026-12-17"
        parttern = "IO::Socket / socket() + system / exec / fork / /bin/sh"
        lang = "pl"
        tag = "backdoor"
    strings:
        $perl = /#!\s*\S*perl|\buse\s+(strict|warnings|Socket|IO::Socket)\b|\$ENV\s*\{|\bmy\s*[$@%(]/
        $socket = /IO::Socket|\bsocket\s*\(/
        $run = /\/bin\/(ba)?sh\b|cmd\.exe|open\s*\(\s*STD(IN|OUT|ERR)\s*,\s*["']?\s*[<>]&/
        // library modules (package managers, protocol clients) talk to the
        // network and start shells for their users
        $package = /(^|\n)package\s+\w+(::\w+)*\s*;/
    condition:
        lang_perl and
        filesize < 2MB and $perl and $socket and $run and not $package
}

rule perl_webshell_client
{
    meta:
        description = "疑似Perl后门控制端：从终端读取命令，拼进URL参数发给网站上的后门并打印结果，建议人工鉴定"
        decode = 0
        author = "kx"
        date = "2026-12-17"
        parttern = "use LWP::Simple; chomp($cmd=<STDIN>); get $url.\"?pass=..&cmd=system('id')\""
        lang = "pl"
        tag = "hacktool"
    strings:
        $http = /use\s+LWP|HTTP::Request|IO::Socket::INET/
        $stdin = "<STDIN>"
        $url = /\b(get|GET|request|post|POST)\s*\(?\s*\$\w{1,20}\s*\.\s*["']\?\w{1,20}=/
        $c1 = /["'](system|passthru|shell_exec|exec)["']/
        $c2 = "ls -la"
        $c3 = "uname -a"
        $c4 = /ps\s+-?(aux|A|ef)\b/
        $c5 = "symlink"
        $c6 = /\bid['"]/
    condition:
        lang_perl and
        filesize < 256KB and $http and $stdin and $url and 2 of ($c*)
}

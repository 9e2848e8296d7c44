// JSP and JSPX: behaviour that only a webshell shows. Every rule is black.

rule jsp_command_of_request_input
{
    meta:
        description = "JSP命令执行后门：读取请求参数并通过Runtime.exec/ProcessBuilder执行系统命令，建议清理"
        handle = 1
        decode = 0
        author = "kx"
        date = "2026-12-17"
        parttern = "Runtime.getRuntime().exec(request.getParameter(...))"
        lang = "jsp"
        tag = "webshell"
    strings:
        // the call may be split across scriptlets ("%><%")
        $rt = /getRuntime\s*\(\s*\)(\s|%>|<%)*\.\s*exec\s*\(/
        $pb = /new\s+(java\.lang\.)?ProcessBuilder\s*\(/
        $unix = /ProcessImpl|UNIXProcess/
        $rt_var = /Runtime\s+\w+\s*=\s*(java\.lang\.)?Runtime\s*\.\s*getRuntime\s*\(\s*\)/
        $exec_call = /\w\s*\.\s*exec\s*\(/
        // a fixed command line (literals only) runs no input
        $exec_any = /\.\s*exec\s*\(/
        $exec_fixed = /\.\s*exec\s*\(\s*(new\s+String\s*\[\s*\]\s*)?\{?\s*"[^"\r\n]*"(\s*,\s*"[^"\r\n]*"){0,8}\s*\}?\s*\)/
        $pb_fixed = /new\s+(java\.lang\.)?ProcessBuilder\s*\(\s*"[^"\r\n]*"(\s*,\s*"[^"\r\n]*"){0,8}\s*\)/
        // unless that command is a shell, which then reads its commands
        $shell_fixed = /(\.\s*exec|ProcessBuilder)\s*\(\s*(new\s+String\s*\[\s*\]\s*)?\{?\s*"[^"\r\n]{0,20}(cmd|\/sh|bash|powershell)/ nocase
        $req1 = /request\s*\.\s*(getParameter|getInputStream|getReader|getHeader|getQueryString|getParameterValues|getParameterMap|getParameterNames)\s*\(/
        // any request object: pageContext.getRequest(), a wrapper, a name in a variable
        $req2 = /\.\s*getParameter(Values)?\s*\(/
    condition:
        lang_jsp and
        filesize < 2MB and ($req1 or $req2) and
        ((($rt or ($rt_var and $exec_call)) and (#exec_any > #exec_fixed or $shell_fixed)) or
         #pb > #pb_fixed or ($pb and $shell_fixed) or $unix)
}

rule jsp_request_written_to_web_root
{
    meta:
        description = "JSP写文件后门：把请求参数或请求体写入网站目录下由请求指定的文件，建议清理"
        handle = 1
        decode = 0
        author = "kx"
        date = "2026-12-17"
        parttern = "new FileOutputStream(application.getRealPath(\"/\")+request.getParameter(\"f\")).write(...)"
        lang = "jsp"
        tag = "webshell"
    strings:
        $write = /new\s+(java\.io\.)?(FileOutputStream|FileWriter|PrintWriter|RandomAccessFile)\s*\(\s*(new\s+(java\.io\.)?File\s*\(\s*)?(application|request|getServletContext\s*\(\s*\)|this\.getServletContext\s*\(\s*\)|pageContext\.getServletContext\s*\(\s*\))\s*\.\s*getRealPath\s*\([^)]{0,40}\)\s*\+\s*("[^"]{0,10}"\s*\+\s*)?request\s*\.\s*getParameter/
        $write_var = /new\s+(java\.io\.)?(FileOutputStream|FileWriter)\s*\(\s*\w+\s*\)\s*\)?\s*\.\s*write\s*\(\s*request\s*\.\s*getParameter/
    condition:
        lang_jsp and
        filesize < 1MB and any of them
}

rule jsp_class_loaded_from_request
{
    meta:
        description = "JSP加密通信后门：解密请求内容并用defineClass加载执行（冰蝎、哥斯拉一类），建议清理"
        handle = 1
        decode = 0
        author = "kx"
        date = "2026-12-17"
        parttern = "Cipher.doFinal(request ...) -> ClassLoader.defineClass(...).newInstance() / new URLClassLoader(request ...)"
        lang = "jsp"
        tag = "webshell"
    strings:
        $define = /define(Anonymous)?Class/ nocase
        $cipher = /Cipher\s*\.\s*getInstance|SecretKeySpec/
        $b64 = /BASE64Decoder|Base64\s*\.\s*get(Mime|Url)?Decoder|Base64\s*\.\s*decode|decodeBuffer|parseBase64Binary|decodeBase64/
        $req = /request\s*\.\s*(getReader|getInputStream|getParameter|getHeader)|getParameter\s*\(/
        $body = /request\s*\.\s*(getReader|getInputStream)\s*\(/
        // classes fetched from an address the request gives
        $url_loader = /new\s+(java\.net\.)?URLClassLoader\s*\([^;]{0,160}request\s*\.\s*(getParameter|getHeader)\s*\(/
        $load = /\.\s*loadClass\s*\(|newInstance\s*\(/
    condition:
        lang_jsp and
        // a page that defines classes from what the request carries needs
        // no cipher to be a loader: some only XOR the body
        filesize < 1MB and (($define and ($cipher or $b64 or $body)) and $req or ($url_loader and $load))
}

rule jsp_script_engine_of_request_input
{
    meta:
        description = "JSP代码执行后门：把请求参数交给脚本引擎或JShell执行，建议清理"
        handle = 1
        decode = 0
        author = "kx"
        date = "2026-12-17"
        parttern = "new ScriptEngineManager().getEngineByName(\"js\").eval(request.getParameter(...))"
        lang = "jsp"
        tag = "webshell"
    strings:
        $jshell = /JShell\s*\.\s*(builder|create)\s*\(/
        $engine = /ScriptEngineManager|getEngineByName|getEngineByExtension|PythonInterpreter|GroovyShell|bsh\.Interpreter/
        $eval = /\.\s*(eval|exec|evaluate)\s*\(/
        // a literal script runs no input
        $eval_fixed = /\.\s*(eval|exec|evaluate)\s*\(\s*"[^"\r\n]*"\s*\)/
        $req = /request\s*\.\s*(getParameter|getReader|getInputStream|getHeader)\s*\(/
    condition:
        lang_jsp and
        filesize < 1MB and ($jshell or $engine) and #eval > #eval_fixed and $req
}

rule jsp_hidden_runtime_reflection
{
    meta:
        description = "JSP混淆后门：用字节数组或反射隐藏Runtime/exec等类名、方法名后执行命令，建议清理"
        handle = 1
        decode = 0
        author = "kx"
        date = "2026-12-17"
        parttern = "Class.forName(new String(new byte[]{106, 97, 118, 97, ...})).getMethod(...).invoke(...)"
        lang = "jsp"
        tag = "obfuscated"
    strings:
        $java_lang = /106\s*,\s*97\s*,\s*118\s*,\s*97\s*,\s*46\s*,\s*108\s*,\s*97\s*,\s*110\s*,\s*103/
        $exec = /\{\s*101\s*,\s*120\s*,\s*101\s*,\s*99\s*\}/
        $bin_sh = /47\s*,\s*98\s*,\s*105\s*,\s*110\s*,\s*47/
        $cmd = /\{\s*99\s*,\s*109\s*,\s*100\s*[,}]/
        $b64_names = /(amF2YS5sYW5nLlJ1bnRpbWU|amF2YS5sYW5nLlByb2Nlc3NCdWlsZGVy|Z2V0UnVudGltZQ|amF2YS5sYW5nLlByb2Nlc3NJbXBs)/
        $runtime_str = /forName\s*\(\s*"java\.lang\.(Runtime|ProcessBuilder|ProcessImpl|UNIXProcess)"/
        // class or method names cut into pieces
        $forname_pieces = /forName\s*\(\s*"[\w.]{0,30}"\s*\+\s*"/
        $method_pieces = /get(Declared)?Method\s*\(\s*"\w{0,20}"\s*\+\s*"/
        $invoke = /\.\s*invoke\s*\(/
        $req = /getParameter\s*\(/
    condition:
        lang_jsp and
        filesize < 1MB and $req and
        (any of ($java_lang, $exec, $bin_sh, $cmd, $b64_names) or
         (($runtime_str or $forname_pieces or $method_pieces) and $invoke))
}

rule jsp_embedded_class_or_escaped_source
{
    meta:
        description = "JSP混淆后门：页面内嵌base64编码的Java字节码或整段Unicode转义的源代码，建议清理"
        handle = 1
        decode = 0
        author = "kx"
        date = "2026-12-17"
        parttern = "\"yv66vgAAAD...\" (base64 class file) / \\u0063\\u006c\\u0061..."
        lang = "jsp"
        tag = "obfuscated"
    strings:
        $class_b64 = /["']yv66vg[A-Za-z0-9+\/]{40}/
        $escaped = /(\\u00[0-7][0-9a-fA-F]){40}/
        $jsp = /<%|<jsp:|jsp:root/
        $java_decl = /\b(String|byte\s*\[\s*\])\s+\w+\s*=\s*["'{(]/
    condition:
        filesize < 2MB and
        ((lang_jsp and ($class_b64 or ($jsp and $escaped))) or
         // a scriptlet pasted without its tags still carries Java declarations
         ($class_b64 and $java_decl and not not_a_web_page and not lang_php))
}

rule jsp_runtime_registered_component
{
    meta:
        description = "JSP内存马：在运行时向容器注册Filter、Servlet、监听器或WebSocket端点，用于命令执行或代理，建议清理"
        handle = 1
        decode = 0
        author = "kx"
        date = "2026-12-17"
        parttern = "StandardContext.addFilterDef(...) / ServerContainer.addEndpoint(...) + exec / socket relay"
        lang = "jsp"
        tag = "memshell"
    strings:
        $reg1 = /addEndpoint\s*\(/
        $reg2 = /addFilterDef\s*\(|addFilterMap(Before)?\s*\(/
        $reg3 = /addServletMapping(Decoded)?\s*\(|addChild\s*\(/
        $reg4 = /addApplicationEventListener\s*\(/
        $act1 = /getRuntime\s*\(\s*\)|ProcessBuilder/
        $act2 = /AsynchronousSocketChannel|SocketChannel\s*\.\s*open|new\s+Socket\s*\(/
        $act3 = "defineClass"
    condition:
        lang_jsp and
        filesize < 1MB and any of ($reg*) and any of ($act*)
}

rule jsp_reflective_command_of_request
{
    meta:
        description = "JSP命令执行后门：通过反射(java.beans.Expression/Statement、getMethod)调用Runtime.exec执行请求参数，建议清理"
        handle = 1
        decode = 0
        author = "kx"
        date = "2026-12-17"
        parttern = "new Expression(Runtime.getRuntime(), \"exec\", new Object[]{request.getParameter(\"cmd\")})"
        lang = "jsp"
        tag = "webshell"
    strings:
        $runtime = /Runtime\s*\.\s*getRuntime\s*\(|java\.lang\.Runtime|\bRuntime\s*\.\s*class\b/
        $reflect = /new\s+(java\.beans\.)?(Expression|Statement)\s*\(|getMethod\s*\(\s*"exec"|getDeclaredMethod\s*\(\s*"exec"/
        $exec = "\"exec\""
        $input = /request\s*\.\s*getParameter\s*\(/
    condition:
        lang_jsp and
        filesize < 256KB and $runtime and $reflect and $exec and $input
}

rule jsp_request_driven_tunnel
{
    meta:
        description = "JSP隧道后门：按请求给出的地址和端口建立TCP连接并保存在会话中，转发请求内容，建议清理"
        handle = 1
        decode = 0
        author = "kx"
        date = "2026-12-17"
        parttern = "SocketChannel.open(new InetSocketAddress(request.getHeader(...), port)); session.setAttribute(\"socket\", ch)"
        lang = "jsp"
        tag = "tunnel"
    strings:
        $socket = /SocketChannel\s*\.\s*open\s*\(|new\s+(java\.net\.)?Socket\s*\(/
        $kept = /session\s*\.\s*setAttribute\s*\([^;\r\n]{0,40}(socket|channel)/ nocase
        $target_req = /new\s+InetSocketAddress\s*\([^;\r\n]{0,60}request\s*\.\s*get(Parameter|Header)/
    condition:
        lang_jsp and
        filesize < 256KB and $socket and ($kept or $target_req)
}

// Java text where letters of names are written as Unicode escapes
// (\u0065xec): the compiler reads them as the letters, a reader does not.
// Escapes of ASCII letters beside other name characters are never needed
// in ordinary code.
rule jsp_unicode_escaped_names
{
    meta:
        description = "JSP混淆后门：用Unicode转义书写exec、Runtime等类名和方法名以躲避检测，建议清理"
        handle = 1
        decode = 0
        author = "kx"
        date = "2026-12-17"
        parttern = "Runtime.getRuntime().\\u0065\\u0078\\u0065\\u0063(request.getParameter(...))"
        lang = "jsp"
        tag = "obfuscated"
    strings:
        $esc_after = /[.\w]\\u+00[4-7][0-9a-fA-F]/
        $esc_before = /\\u+00[4-7][0-9a-fA-F][\w(]/
        $page = /<%|<jsp:(scriptlet|declaration|root)/
        $sink = /exec|Runtime|ProcessBuilder|defineClass|forName|ScriptEngine|invoke/
    condition:
        filesize < 1MB and $page and ($esc_after or $esc_before) and $sink and
        not not_a_web_page and not lang_php and not lang_aspx
}

// Expression Language that reaches Java classes: reflection or a runtime
// inside "${...}"/"#{...}", or an EL processor fed request input.
rule jsp_expression_language_injection
{
    meta:
        description = "JSP表达式注入后门：在EL表达式中反射调用Runtime等类，或把请求参数交给EL处理器执行，建议清理"
        handle = 1
        decode = 0
        author = "kx"
        date = "2026-12-17"
        parttern = "${\"\".getClass().forName(\"java.lang.Runtime\")...} / new ELProcessor().eval(request.getParameter(...))"
        lang = "jsp"
        tag = "webshell"
    strings:
        $el_reflect = /[$#]\{[^}\r\n]{0,300}(getClass\s*\(\s*\)\s*\.\s*forName|java\.lang\.(Runtime|ProcessBuilder)|Runtime\s*\.\s*getRuntime|T\s*\(\s*java\.lang\.|ScriptEngineManager|\.\s*exec\s*\(\s*param\b)/
        $processor = /ELProcessor|ExpressionFactory|createValueExpression|createMethodExpression/
        $direct = /\.\s*(eval|createValueExpression|createMethodExpression)\s*\([^;]{0,120}request\s*\.\s*get(Parameter|Header)\s*\(/
        $page = /<%@|<jsp:|<c:/
    condition:
        filesize < 1MB and (lang_jsp or $page) and ($el_reflect or ($processor and $direct)) and
        not not_a_web_page and not lang_php and not lang_aspx
}

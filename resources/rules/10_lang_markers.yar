// Language markers. A rule for one language first asks the marker of that
// language, so that documentation, binaries and code of other languages
// (Python with "<%s" format strings, Vim syntax files, Markdown changelogs,
// Perl modules) never reach the behaviour strings of another language.
// The markers are private: they never give a verdict themselves.

// Compiled objects, archives, message catalogues, Vim scripts, and scripts
// whose first line names an interpreter other than Perl (a CGI script keeps
// its Perl shebang).
private rule binary_or_other_script
{
    strings:
        $shebang_other = /^#![^\r\n]{0,40}(python|ruby|node|bash|\/sh\b|tclsh|wish|lua|awk)/
        $vim = /\n\s*(syn(tax)?\s+(keyword|match|region|cluster)|setlocal|endfunction|endfunc)\b/
    condition:
        uint32(0) == 0x464c457f or             // ELF
        uint32(0) == 0x950412de or uint32(0) == 0xde120495 or  // gettext .mo
        uint16(0) == 0x8b1f or                 // gzip
        $shebang_other or $vim
}

// Besides those, Python sources (which may hold "<%" format strings and
// words like "eval" or "request"): never an ASP or JSP page.
private rule not_a_web_page
{
    strings:
        $py_def = /\n(async\s+)?def\s+\w+\s*\([^)\n]{0,200}\)\s*(->[^:\n]{1,60})?:/
        $py_import = /\nfrom\s+[\w.]{1,60}\s+import\s+[\w*(]/
    condition:
        binary_or_other_script or $py_def or $py_import
}

// PHP code: an opening tag that is not an XML declaration, or PHP 5's
// script tag (pages that hide behind it carry no "<?").
private rule lang_php
{
    strings:
        $open = /<\?(php\b|=)/ nocase
        $short = /<\?[\s$@(\/_a-wyzA-WYZ]/
        $script = /<script\s+language\s*=\s*["']?php["']?\s*>/ nocase
    condition:
        ($open or $short or $script) and not binary_or_other_script
}

// ASP.NET: a page directive of a .NET language, a server-side script block,
// or a server-side block using the framework's namespaces.
private rule lang_aspx
{
    strings:
        $directive = /<%@[^>]{0,200}(language\s*=\s*["']?(c#|cs|csharp|vb|jscript|javascript)\b|namespace\s*=|class\s*=|inherits\s*=|codebehind|codefile|autoeventwireup)/ nocase
        $script = /<script[^>]{0,100}runat\s*=\s*["']?server/ nocase
        $block = /<%[\s=]/
        $dotnet = /\bSystem\.(IO|Diagnostics|Reflection|Web|Data|Net|Text)\b/
    condition:
        ($directive or $script or ($block and $dotnet)) and not not_a_web_page and not lang_php
}

// JSP / JSPX: a page directive, a declaration or a JSP element, with Java in
// the page.
private rule lang_jsp
{
    strings:
        $directive = /<%@\s*(page|include|taglib)\b/ nocase
        $decl = "<%!"
        $element = /<jsp:(root|directive|scriptlet|declaration|expression|useBean)\b/
        $block = /<%[^@!]/
        $java1 = /\bjava(x)?\.(lang|io|util|net|security|crypto|sql|script|servlet)\b/
        $java2 = /request\s*\.\s*(getParameter|getInputStream|getReader|getHeader|getSession|getRealPath)\s*\(/
        $java3 = /\bout\s*\.\s*print(ln)?\s*\(/
        $java4 = /import\s*=\s*"/
        $java5 = /(contentType|pageEncoding)\s*=\s*"/
    condition:
        ($directive or $decl or $element or $block) and any of ($java*) and
        not not_a_web_page and not lang_php and not lang_aspx
}

// Classic ASP (VBScript or JScript; ASP.NET pages pass too): a server-side
// block or a server control, and the page's objects (Request, Response,
// Server, Session, Application) or a page directive in use.
private rule lang_asp
{
    strings:
        $block = /<%[\s@=#(a-zA-Z]/
        $runat = /runat\s*=\s*["']?server/ nocase
        $object = /\b(request|response|server|session|application)\s*[.([]/ nocase
        $vbscript = /\b(createobject\s*\(|execute(global)?\b|eval\s*\(|dim\s+\w|end\s+(if|sub|function)\b)/ nocase
        $directive = /<%@\s*(page|language|control|webhandler|webservice|assembly|import|register|master|codepage)\b/ nocase
    condition:
        ($block or $runat) and ($object or $directive or $vbscript) and not not_a_web_page and not lang_php and not lang_jsp
}

// Perl: a Perl shebang, a script that starts by loading Perl modules, or a
// console script (reads its commands from STDIN) that loads network modules
// at the start of a line further down.
private rule lang_perl
{
    strings:
        $shebang = /^#![^\r\n]{0,40}perl/
        $use = /^(#[^\r\n]*[\r\n]+|\s)*use\s+(strict|warnings|CGI|Socket|IO::Socket)\b/
        $use_net = /\nuse\s+(LWP::\w+|IO::Socket(::INET)?|Socket|HTTP::Request(::Common)?)\s*;/
        $stdin = /chomp\s*\(\s*\$\w+\s*=\s*<STDIN>\s*\)/
    condition:
        ($shebang or $use or ($use_net and $stdin)) and not lang_php
}

// ColdFusion: CFML tags.
private rule lang_cfm
{
    strings:
        $tag = /<cf(set|if|output|execute|file|directory|query|script|form|param|include|try|loop)\b/ nocase
    condition:
        $tag and not lang_php
}

// Any server-side web language (for rules whose behaviour spans several).
private rule lang_web
{
    condition:
        lang_php or lang_asp or lang_jsp or lang_cfm
}

// Informational rules: they name what a file is but give no verdict
// (handle -1 leaves the file white). They come after every black and
// suspicious rule, so they only speak for files nothing else matched.

rule php_phpinfo_page
{
    meta:
        description = "PHP配置信息页面：调用phpinfo()输出服务器配置，可能泄露敏感信息"
        handle = -1
        decode = 0
        author = "kx"
        date = "2026-12-17"
        parttern = "<?php phpinfo(); ?>"
        lang = "php"
        tag = "info"
    strings:
        $call = /[^\w>:$]phpinfo\s*\(\s*\)/ nocase
    condition:
        lang_php and
        filesize < 4KB and $call
}

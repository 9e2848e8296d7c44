// Rules for what the interpreter itself reports while the deep decoder runs
// a script: code hidden behind eval that reads request input shows up in
// the interpreter's warning about the missing key, which names the eval'd
// code as its place. Marked decode = 1 like the other rules for decoded text.

rule php_decoded_input_read_in_eval
{
    meta:
        description = "PHP隐藏代码（解码后）：经eval执行的解码代码读取请求参数，建议清理"
        handle = 1
        decode = 1
        author = "kx"
        date = "2026-12-17"
        parttern = "Warning: Undefined array key \"x\" in <file>(1) : eval()'d code on line 1"
        lang = "php"
        tag = "webshell"
    strings:
        $key = "Undefined array key \""
        $in_eval = ") : eval()'d code on line "
    condition:
        php_decoded_text and
        for any i in (1..#key) : (
            for any j in (1..#in_eval) : (@in_eval[j] > @key[i] and @in_eval[j] - @key[i] < 512)
        )
}

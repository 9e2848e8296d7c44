<?php
// The assertion text is built at run time: a command call.
$a = str_rot13('nffreg');
$a(strrev(')"di"(metsys'));

<?php
$code = @file_get_contents(__DIR__ . '/cache/page.inc');
eval($code);
echo 'done';

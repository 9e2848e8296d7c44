<?php
$n = 3;
assert('is_int($n)');
echo $n;

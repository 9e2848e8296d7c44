<?php
$expr = '2 * (3 + 4)';
eval('$result = ' . $expr . ';');
echo $result;

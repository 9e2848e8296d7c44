<?php
$p = base64_decode('ZWNobyAxOw==');
$loader = 'ev' . 'al($p);';
eval($loader);

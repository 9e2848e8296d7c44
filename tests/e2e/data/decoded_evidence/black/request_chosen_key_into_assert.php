<?php
$all = $_REQUEST;
$key = $_GET['k'];
assert($all[$key]);

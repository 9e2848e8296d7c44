<?php
$handlers = array('list' => 'strtolower');
$act = 'view';
echo $handlers[$act]('X');

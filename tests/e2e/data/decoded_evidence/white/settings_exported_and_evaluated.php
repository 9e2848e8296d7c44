<?php
$settings = array('title' => 'Home', 'items' => array(1, 2));
eval('$copy = ' . var_export($settings, true) . ';');
echo $copy['title'];

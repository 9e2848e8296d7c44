<?php
$settings = array('level' => 2);
assert($settings['invariant']);

<?php
class Db { public function exec($q) { return strlen($q); } }
$db = new Db();
echo eval('return $db->exec("SELECT 1");');

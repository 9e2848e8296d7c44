<?php
class Bye {
    public function __destruct() { echo "[destruct]"; }
}
$keep = new Bye();
register_shutdown_function(function () { echo "[shutdown]"; });
ob_start();
echo "[buffered]";

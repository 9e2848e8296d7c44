<?php
register_shutdown_function(function () { echo "[shutdown]"; });
echo "before;";
exit("bye");
echo "after";

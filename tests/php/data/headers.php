<?php
header("x-test:  a b ");
header("X-Multi: 1", false);
header("x-multi: 2", false);
header("X-Gone: soon");
header_remove("X-Gone");
header("X-Empty:");
header("X-NoColon");
header("X-Replaced: old");
header("X-Replaced: new");
echo "done";

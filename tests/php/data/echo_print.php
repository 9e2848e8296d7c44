<?php
echo "a";
print "b";
printf("%d", 3);
?>
tail

<?php
echo "abc";
kx_no_such_function();
echo "never";

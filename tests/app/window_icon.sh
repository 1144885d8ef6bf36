# Shell helper of the program tests: does an X11 window's _NET_WM_ICON show a given PNG?
# Sourced, not run; needs xprop, ImageMagick's convert and od, and DISPLAY set.
# SPDX-License-Identifier: MIT

# The sizes in a window's _NET_WM_ICON, as "48x48 128x128 ...".
window_icon_sizes() { # window_icon_sizes WINDOW
    xprop -id "$1" -notype 32c _NET_WM_ICON | sed 's/^[^=]*= *//' | tr ',' '\n' | tr -d ' ' |
        grep . | awk '{ v[NR] = $1 } END { i = 1
            while (i < NR) { printf "%sx%s ", v[i], v[i+1]; i += 2 + v[i] * v[i+1] } }'
}

# Succeeds when the window's icon at the PNG's size is that PNG: the same alpha everywhere,
# and the same colour within what Qt's premultiplied pixmaps lose where a pixel is nearly
# transparent.
window_icon_matches() { # window_icon_matches WINDOW PNG
    local window=$1 png=$2 size pixels status
    size=$(identify -format '%w' "$png") || return 1
    # Files rather than process substitution: the vivid machine has no /dev/fd.
    pixels=$(mktemp -d)
    xprop -id "$window" -notype 32c _NET_WM_ICON | sed 's/^[^=]*= *//' | tr ',' '\n' |
        tr -d ' ' | grep . | awk -v size="$size" '{ v[NR] = $1 } END { i = 1
            while (i < NR) { n = v[i] * v[i+1]
                if (v[i] == size && v[i+1] == size) for (k = 1; k <= n; ++k) print v[i+1+k]
                i += 2 + n } }' >"$pixels/window"
    convert "$png" -depth 8 rgba:- | od -An -v -tu1 -w4 |
        awk '{ printf "%.0f\n", $4 * 16777216 + $1 * 65536 + $2 * 256 + $3 }' >"$pixels/png"
    paste "$pixels/window" "$pixels/png" | awk -v pixels=$((size * size)) '
        function channel(v, shift) { return int(v / 2 ^ shift) % 256 }
        function far(a, b, limit) { return a - b > limit || b - a > limit }
        NF != 2 { bad++; next }
        { alpha = channel($1, 24)
          if (alpha != channel($2, 24)) bad++
          else if (alpha > 0) { limit = int(255 / alpha) + 1
              for (s = 0; s < 24; s += 8) if (far(channel($1, s), channel($2, s), limit)) { bad++; break } } }
        END { exit bad > 0 || NR != pixels }'
    status=$?
    rm -rf "$pixels"
    return "$status"
}

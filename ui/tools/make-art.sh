#!/usr/bin/env bash
# Draws the built-in art of the three games and the launcher emblem into
# static/art/ with ImageMagick. Run by hand when the art changes; the output
# is committed. Pictures are shown cropped to their frames, so the sizes are
# a guide.
set -euo pipefail
cd "$(dirname "$0")/../static/art"
export MAGICK_SEED=7

# picture <file> <size> <colour 1> <colour 2> <accent> <label> <seed>
picture() {
  local file=$1 size=$2 c1=$3 c2=$4 accent=$5 label=$6 seed=$7
  local w=${size%x*} h=${size#*x}
  local pt=$(( h / 7 )) margin=$(( w / 20 ))
  # The label keeps the same margin on the right as on the left: a long name
  # on a narrow picture is set smaller.
  while [[ -n $label ]] && (( $(convert -font DejaVu-Sans-Bold -pointsize "$pt" label:"$label" -format %w info:) > w - 2 * margin )); do
    pt=$(( pt - 2 ))
  done
  convert -seed "$seed" -size "$size" "plasma:${c1}-${c2}" -blur 0x6 \
    \( -size "$size" "gradient:none-rgba(0,0,0,0.55)" \) -composite \
    -fill "$accent" -draw "polygon 0,$((h*3/4)) $((w*2/5)),$((h*11/20)) $((w*3/5)),$((h*7/10)) $w,$((h/2)) $w,$h 0,$h" \
    -fill "rgba(0,0,0,0.35)" -draw "polygon 0,$((h*17/20)) $((w/2)),$((h*3/4)) $w,$((h*9/10)) $w,$h 0,$h" \
    -font DejaVu-Sans-Bold -gravity southwest -fill white -pointsize "$pt" -annotate "+$margin+$((h/12))" "$label" \
    -strip -quality 82 "$file"
}

game() {
  local id=$1 c1=$2 c2=$3 accent=$4 label=$5 cover=$6 hero=$7
  picture "$id-cover.jpg" "$cover" "$c1" "$c2" "$accent" "$label" 11
  picture "$id-hero.jpg" "$hero" "$c1" "$c2" "$accent" "$label" 12
  picture "$id-shot-1.jpg" 960x540 "$c2" "$c1" "$accent" "" 13
  picture "$id-shot-2.jpg" 960x500 "$c1" "#101010" "$accent" "" 14
  picture "$id-shot-3.jpg" 960x458 "$c2" "#202020" "$accent" "" 15
}

game irm "#5a2a10" "#1c2a33" "#ec7a32" "IRONMARCH" 960x540 1920x1080
game scrapwell "#4a1414" "#3d3a10" "#fa5c5c" "SCRAPWELL" 720x720 1400x678
game fathomline "#022a2a" "#03140a" "#00d959" "FATHOMLINE" 960x540 1344x768

# The emblem: a gold shield with a dark chevron, transparent around it.
convert -size 120x131 xc:none \
  -fill "#f4c430" -draw "polygon 60,2 116,20 112,78 60,128 8,78 4,20" \
  -fill "#1b1404" -draw "polygon 60,36 96,56 96,74 60,54 24,74 24,56" \
  -fill "#1b1404" -draw "polygon 60,70 90,87 74,100 60,92 46,100 30,87" \
  -strip "emblem-small.png"

#!/usr/bin/env bash
# Draws the pictures of the demo's news into DIR with ImageMagick: the two slides and two tiles that
# scripts/demo/content.json names.
#   scripts/demo/pictures.sh DIR
set -euo pipefail
out=${1:?usage: pictures.sh DIR}
mkdir -p "$out"
# Autumn festival: a dusk sky, a low sun and two ridges of hills.
convert -size 1200x640 gradient:'#f6a04d-#5b1a3a' \
  -fill '#ffd98a' -draw 'circle 820,360 820,290' \
  -fill '#7a2f3b' -draw 'polygon 0,470 180,380 360,440 560,350 760,430 980,360 1200,420 1200,640 0,640' \
  -fill '#2a0f1f' -draw 'polygon 0,560 220,470 430,540 640,480 860,550 1050,500 1200,540 1200,640 0,640' \
  -quality 88 "$out/festival.jpg"
# The update: a fortress under a night sky.
convert -size 1200x640 gradient:'#0b1f2a-#1f6b55' \
  -fill '#d8fbe8' -draw 'circle 260,150 260,120' \
  -fill '#0a1418' -draw 'rectangle 520,300 880,640' -draw 'rectangle 480,240 560,640' \
  -draw 'rectangle 840,240 920,640' -draw 'rectangle 660,180 740,640' \
  -fill '#3ddc84' -draw 'rectangle 690,380 710,420' -draw 'rectangle 560,420 580,450' \
  -draw 'rectangle 800,430 820,460' \
  -quality 88 "$out/update.jpg"
# The forum: two speech bubbles.
convert -size 480x270 gradient:'#2b3f8f-#0f1733' \
  -fill '#8fb3ff' -draw 'roundrectangle 60,60 300,150 24,24' -draw 'polygon 100,150 130,150 90,185' \
  -fill '#d7e3ff' -draw 'roundrectangle 190,130 420,215 24,24' -draw 'polygon 370,215 340,215 385,245' \
  "$out/forum.png"
# The shop: a stack of coins.
convert -size 480x270 gradient:'#5a3a0e-#1e1405' \
  -fill '#b8860b' -draw 'ellipse 240,200 110,32 0,360' -fill '#f2c14e' -draw 'ellipse 240,185 110,32 0,360' \
  -fill '#b8860b' -draw 'ellipse 240,150 110,32 0,360' -fill '#f2c14e' -draw 'ellipse 240,135 110,32 0,360' \
  -fill '#b8860b' -draw 'ellipse 240,100 110,32 0,360' -fill '#ffd866' -draw 'ellipse 240,85 110,32 0,360' \
  "$out/shop.png"

#!/bin/sh
# Writes a drive timeline of HOURS hours (default 10) of mixed driving at HZ
# frames a second (default 20) to standard output: town and motorway
# stretches with changing limits, turns, speeding, hard braking, toll gates,
# fuel stops, pauses and one delivery. Replayed into the plugin it gives a
# day's event log of about 7,000 samples.
set -eu
hours=${1:-10}
hz=${2:-20}
awk -v hours="$hours" -v hz="$hz" 'BEGIN {
  srand(7)
  print "config truck id=vehicle.volvo.fh16 brand_id=volvo brand=Volvo name=FH16 fuel.capacity:float=1400"
  print "config job cargo.id=tools cargo=Tools cargo.mass:float=9000 source.city=Lyon source.company=Tradeaux destination.city=Hamburg destination.company=Posped income:u64=48200 planned_distance.km:u32=900"
  print "frame 0 truck.world.placement=1200,40,-800,90 truck.speed=0 truck.fuel.amount=900 truck.odometer=52000 game.time=600 local.scale=19 truck.navigation.speed.limit=13.89"
  print "start"
  t = 0; speed = 0; fuel = 900; block = 0
  while (t < hours * 3600) {
    block++
    limit = (rand() < 0.6) ? 25 : (rand() < 0.5 ? 22.22 : 13.89)
    target = limit + (rand() - 0.6) * 6
    if (target < 8) target = 8
    printf "run 2 hz=" hz " truck.navigation.speed.limit=%.2f\n", limit
    dv = target - speed
    len = dv > 0 ? dv / 0.8 : -dv / 1.2
    if (len > 0.5) printf "run %.2f hz=" hz " accel=%.3f\n", len, dv / len
    speed = target
    cruise = 60 + rand() * 240
    printf "run %.1f hz=" hz " turn=%.2f\n", cruise, (rand() - 0.5) * 1.2
    printf "run %.1f hz=" hz " turn=%.2f\n", 20 + rand() * 40, (rand() - 0.5) * 8
    t += 2 + len + cruise + 40
    if (block % 7 == 3) {
      brake = speed / 3.5
      if (brake > 4) brake = 4
      printf "run %.2f hz=" hz " accel=-3.5\n", brake
      speed -= 3.5 * brake
      t += 4
    }
    if (block % 11 == 5) {
      printf "run %.2f hz=" hz " accel=-1.2\n", speed / 1.2; speed = 0
      print "run 6 hz=" hz ""
      print "gameplay player.tollgate.paid pay.amount:s64=18"
      t += 30
    }
    if (block % 13 == 8) print "gameplay player.fined fine.offence=speeding fine.amount:s64=250"
    if (block % 29 == 14) {
      printf "run %.2f hz=" hz " accel=-1.2\n", speed / 1.2; speed = 0
      print "run 3 hz=" hz ""
      print "run 20 hz=" hz " refuel=20"
      print "run 5 hz=" hz ""
      t += 60
    }
    if (block % 17 == 9) { print "pause"; print "run 30 hz=" hz ""; print "start" }
  }
  printf "run %.2f hz=" hz " accel=-1\n", speed / 1
  print "run 10 hz=" hz ""
  print "gameplay job.delivered revenue:s64=48200 earned.xp:s32=1400 cargo.damage:float=0.01 distance.km:float=910"
  print "config job"
  print "run 5 hz=" hz ""
}'

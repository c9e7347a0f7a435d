# What a lost close leaves behind, read by gdb from a program built against Debian 12's Qt 6.4.2
# (the offsets are that build's; another Qt needs them read again from its disassembly): the GUI
# thread's dispatcher (the post source's wake-up count and the count it last dispatched, which
# Qt's X11 event source reads as "woken"), the events Qt's X11 reader queued for the GUI thread
# and those it set aside during a loop that excluded user input.
set pagination off
set $thread = *(char**)&'QCoreApplicationPrivate::theMainThread'
set $data = *(char**)(*(char**)($thread + 8) + 0xa0)
set $dispatcher = *(char**)($data + 0x70)
set $d = *(char**)($dispatcher + 8)
set $post = *(char**)($d + 0x98)
printf "GUI thread: may sleep %d; wake-ups %d, dispatched up to %d; X11 source woken %d\n", *(unsigned char*)($data + 0x91), *(int*)($post + 0x60), *(int*)($post + 0x64), *(unsigned char*)($d + 0xb8)
set $queue = *(char**)(*(char**)(*(char**)($dispatcher + 0x10) + 0x70) + 0x370)
printf "X11 queue: head %p, flushed tail %p, tail %p; set aside (user input) %lld\n", *(void**)($queue + 0x10), *(void**)($queue + 0x18), *(void**)($queue + 0x20), *(long long*)($queue + 0x68)
set $node = *(char**)($queue + 0x10)
set $count = 0
while $node != 0 && $count < 50
  if *(unsigned char**)$node != 0
    printf "  queued X11 event, type %d\n", **(unsigned char**)$node & 0x7f
  end
  set $node = *(char**)($node + 8)
  set $count = $count + 1
end

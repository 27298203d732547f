// The page side of the window benchmark: listens as the operator interface
// does (device events and errors), counts, and tells the native side what it
// has seen; or closes the window while an update runs.
const shell = window.__VX40B_SHELL__;
const plan = await shell.invoke('bench_plan');

if (plan.mode === 'close') {
  await shell.invoke('connect', { port: plan.port });
  if (plan.update) {
    await shell.listen('fw-update', (e) => {
      if (e.payload.phase === 'flashing') shell.invoke('plugin:window|close');
    });
    shell.invoke('update_firmware').catch(() => {});
  } else {
    await shell.invoke('plugin:window|close');
  }
} else {
  // Work per event for a slow page: loop rounds worth a tenth of a
  // millisecond, measured over 100 ms (the page's clock is coarse).
  let rounds = 0;
  let sink = 0;
  if (plan.work_ms > 0) {
    const start = performance.now();
    let n = 0;
    while (performance.now() - start < 100) {
      for (let i = 0; i < 1000; i++) sink += Math.sqrt(i);
      n += 1000;
    }
    rounds = Math.max(1, Math.round((n * plan.work_ms) / 100));
  }
  let seen = 0;
  let lost = 0;
  // Only the streamed key reports count: the connect and the scan's start
  // bring events of their own, which would end the count early.
  await shell.listen('device-event', (e) => {
    if (e.payload.kind !== 'button_mech') return;
    for (let i = 0; i < rounds; i++) sink += Math.sqrt(i);
    seen++;
  });
  await shell.listen('device-error', (e) => {
    const n = parseInt(String(e.payload.message), 10);
    if (Number.isFinite(n)) lost += n;
  });
  await shell.invoke('connect', { port: plan.port });
  await shell.invoke('mes_button_mech');
  await shell.invoke('bench_go');
  let longest = 0;
  let busy = false;
  setInterval(async () => {
    if (busy) return;
    busy = true;
    const asked = performance.now();
    await shell.invoke('bench_seen', { seen, lost, longest, sink: sink > 0 });
    longest = Math.max(longest, performance.now() - asked);
    busy = false;
  }, 20);
}

// The page side of the command benchmark: rounds of sequential calls, each
// awaited before the next, as the operator interface makes its device calls.
// The native side times them; the page's own clock is too coarse.
const shell = window.__VX40B_SHELL__;
const plan = await shell.invoke('bench_plan');
// Listening as the operator interface does: every confirmation also reaches
// the page as a "device-event".
let events = 0;
if (plan.listen) await shell.listen('device-event', () => events++);
await shell.invoke('connect', { port: plan.port });
for (let round = 0; round < plan.rounds; round++) {
  for (let i = 0; i < plan.calls; i++) await shell.invoke('bench_echo');
  for (let i = 0; i < plan.calls; i++) await shell.invoke('buz_ok');
  await shell.invoke('bench_bare');
}
await shell.invoke('bench_done', { events });

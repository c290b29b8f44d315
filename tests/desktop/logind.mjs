// A stand-in for logind on a test's system bus: it owns org.freedesktop.login1 and announces
// sleep and wake-up with PrepareForSleep on /org/freedesktop/login1, as logind does.
import dbus from 'dbus-next';

const NAME = 'org.freedesktop.login1';
const DO_NOT_QUEUE = 4;
const PRIMARY_OWNER = 1;

export async function startLogind(address) {
  const bus = dbus.sessionBus({ busAddress: address });
  const reply = await Promise.race([bus.requestName(NAME, DO_NOT_QUEUE),
    new Promise((_, reject) => setTimeout(reject, 10000, new Error('the system bus did not answer')).unref())]);
  if (reply !== PRIMARY_OWNER) {
    bus.disconnect();
    throw new Error(`could not own ${NAME} (${reply})`);
  }
  return {
    prepareForSleep: (sleeping) => bus.send(dbus.Message.newSignal('/org/freedesktop/login1',
      'org.freedesktop.login1.Manager', 'PrepareForSleep', 'b', [sleeping])),
    close: () => bus.disconnect(),
  };
}

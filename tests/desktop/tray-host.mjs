// A notification-area host of our own on the session bus: it owns the
// StatusNotifierWatcher name, takes item registrations, and keeps a view of each
// item's properties and dbusmenu layout that changes only when the item says so
// (NewIcon, NewToolTip, LayoutUpdated, ItemsPropertiesUpdated), as a panel would.
import { EventEmitter } from 'node:events';
import dbus from 'dbus-next';

const { Message, Variant } = dbus;
const WATCHER = 'org.kde.StatusNotifierWatcher';
const WATCHER_PATH = '/StatusNotifierWatcher';
const ITEM = 'org.kde.StatusNotifierItem';
const MENU = 'com.canonical.dbusmenu';
const PROPS = 'org.freedesktop.DBus.Properties';
const BUS = 'org.freedesktop.DBus';

async function call(bus, destination, path, iface, member, signature = '', body = []) {
  const reply = await bus.call(new Message({ destination, path, interface: iface, member, signature, body }));
  return reply.body;
}

function addMatch(bus, rule) {
  return call(bus, BUS, '/org/freedesktop/DBus', BUS, 'AddMatch', 's', [rule]);
}

const plain = (props) => Object.fromEntries(Object.entries(props).map(([k, v]) => [k, v.value]));

function parseNode([id, props, children]) {
  return { id, props: plain(props), children: children.map((v) => parseNode(v.value)) };
}

// Starts a watcher on the bus at address. Returns { bus, items, events, registrations, close }.
// With replace, it takes the name over from a running watcher at once, as a panel
// that restarts quickly does; with connectOnly, it takes it only when own() is called.
export async function startWatcher(address, { replace = false, connectOnly = false } = {}) {
  const bus = dbus.sessionBus({ busAddress: address });
  const events = new EventEmitter();
  const items = new Map(); // service name -> host view
  let registrations = 0;
  let closed = false;
  // A watcher closed while a call was on its way has nobody left to answer.
  const send = (msg) => { if (!closed) bus.send(msg); };

  // Once closed, what is still on its way is of no interest: no replies, no errors.
  const failed = (err) => { if (!closed) events.emit('error', err); };
  bus.addMethodHandler((msg) => {
    if (closed) return true;
    if (msg.path !== WATCHER_PATH) return false;
    if (msg.interface === WATCHER && msg.member === 'RegisterStatusNotifierItem') {
      const [service] = msg.body;
      const name = service.startsWith('/') ? msg.sender : service;
      const path = service.startsWith('/') ? service : '/StatusNotifierItem';
      registrations++;
      send(Message.newMethodReturn(msg));
      send(Message.newSignal(WATCHER_PATH, WATCHER, 'StatusNotifierItemRegistered', 's', [name]));
      attach(name, path, msg.sender).then(
        (view) => events.emit('registered', view),
        failed);
      return true;
    }
    if (msg.interface === WATCHER && msg.member === 'RegisterStatusNotifierHost') {
      send(Message.newMethodReturn(msg));
      return true;
    }
    if (msg.interface === PROPS && msg.member === 'Get' && msg.body[0] === WATCHER) {
      const values = {
        RegisteredStatusNotifierItems: new Variant('as', [...items.keys()]),
        IsStatusNotifierHostRegistered: new Variant('b', true),
        ProtocolVersion: new Variant('i', 0),
      };
      const value = values[msg.body[1]];
      send(value ? Message.newMethodReturn(msg, 'v', [value])
        : Message.newError(msg, 'org.freedesktop.DBus.Error.UnknownProperty', msg.body[1]));
      return true;
    }
    return false;
  });

  bus.on('message', (msg) => {
    if (msg.type !== dbus.MessageType.SIGNAL) return;
    if (msg.interface === BUS && msg.member === 'NameOwnerChanged') {
      const [name, , newOwner] = msg.body;
      const view = items.get(name);
      if (view && newOwner === '') {
        items.delete(name);
        view.gone = true;
        send(Message.newSignal(WATCHER_PATH, WATCHER, 'StatusNotifierItemUnregistered', 's', [name]));
        events.emit('unregistered', view);
      }
      return;
    }
    for (const view of items.values()) if (view.owner === msg.sender) view.onSignal(msg);
  });

  async function attach(name, path, owner) {
    const view = {
      name, path, owner, gone: false, props: {}, menuPath: null, revision: 0, menu: null,
      signals: [], labels: new Map(),
      call: (iface, member, signature, body, at = path) => call(bus, owner, at, iface, member, signature, body),
      async readProps() {
        const [all] = await this.call(PROPS, 'GetAll', 's', [ITEM]);
        this.props = plain(all);
      },
      async readProp(prop) {
        const [v] = await this.call(PROPS, 'Get', 'ss', [ITEM, prop]);
        this.props[prop] = v.value;
      },
      async readLayout() {
        const [revision, root] = await this.call(MENU, 'GetLayout', 'iias', [0, -1, []], this.menuPath);
        this.revision = revision;
        this.menu = parseNode(root);
        for (const entry of this.menu.children) this.noteLabel(entry);
      },
      noteLabel(entry) {
        if (entry.props.label === undefined) return;
        const seen = this.labels.get(entry.id) ?? [];
        if (seen[seen.length - 1] !== entry.props.label) seen.push(entry.props.label);
        this.labels.set(entry.id, seen);
      },
      onSignal(msg) {
        this.signals.push(msg.member);
        // Until the menu's path is known, the first GetLayout still to come sees every change.
        if (msg.path === this.path ? false : !this.menuPath || msg.path !== this.menuPath) return;
        const reread = {
          NewToolTip: () => this.readProp('ToolTip'),
          NewIcon: () => this.readProp('IconPixmap'),
          NewTitle: () => this.readProp('Title'),
          NewStatus: () => this.readProp('Status'),
          LayoutUpdated: () => this.readLayout(),
          ItemsPropertiesUpdated: async () => {
            const [updated, removed] = msg.body;
            for (const [id, props] of updated) {
              const entry = this.entry(id);
              if (!entry) continue;
              Object.assign(entry.props, plain(props));
              this.noteLabel(entry);
            }
            for (const [id, names] of removed) {
              const entry = this.entry(id);
              if (entry) for (const n of names) delete entry.props[n];
            }
          },
        }[msg.member];
        if (reread) reread().catch(failed);
      },
      entry(id) { return this.menu?.children.find((e) => e.id === id); },
      // The entry whose label, read the way a menu shows it, equals text.
      entryShowing(text) { return this.menu?.children.find((e) => shownLabel(e.props.label) === text); },
      // Clicks an entry the way a panel does.
      click(id) {
        return this.call(MENU, 'Event', 'isvu', [id, 'clicked', new Variant('i', 0), 0], this.menuPath);
      },
      activate() { return this.call(ITEM, 'Activate', 'ii', [0, 0]); },
    };
    items.set(name, view);
    await addMatch(bus, `type='signal',sender='${owner}'`);
    await view.readProps();
    view.menuPath = view.props.Menu;
    await view.readLayout();
    return view;
  }

  await addMatch(bus, `type='signal',sender='${BUS}',interface='${BUS}',member='NameOwnerChanged'`);
  const watcher = {
    bus, items, events,
    get registrations() { return registrations; },
    // Takes the watcher name (over from a running watcher with replace) and announces the host.
    async own() {
      const owned = await bus.requestName(WATCHER, dbus.NameFlag.DO_NOT_QUEUE | dbus.NameFlag.ALLOW_REPLACEMENT |
        (replace ? dbus.NameFlag.REPLACE_EXISTING : 0));
      if (owned !== dbus.RequestNameReply.PRIMARY_OWNER) {
        this.close();
        throw new Error(`cannot own ${WATCHER}`);
      }
      send(Message.newSignal(WATCHER_PATH, WATCHER, 'StatusNotifierHostRegistered'));
    },
    close() {
      closed = true;
      bus.disconnect();
    },
  };
  if (!connectOnly) await watcher.own();
  return watcher;
}

// A dbusmenu label as a menu shows it: "__" is an underscore, a lone "_" marks the access key.
export function shownLabel(label) {
  return label === undefined ? undefined : label.replace(/__|_/g, (m) => (m === '__' ? '_' : ''));
}

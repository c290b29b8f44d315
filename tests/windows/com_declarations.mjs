// Reads hand-written COM declarations (WebView2's, and the Windows Runtime ones of the media
// controls) and checks them against a published interface table: IID, base, and every method
// in its vtable slot.
//
// The declarations follow one shape, and anything else inside an interface is an error,
// since an unknown member could shift the slots:
//   struct Name : Base {
//     static inline const IID iid = {0x..., 0x..., 0x..., {0x.., ...}};
//     virtual HRESULT STDMETHODCALLTYPE Method(...) = 0;   (may run over several lines)
//   };
// and enumeration values as `constexpr int kName = N;  // ENUM_VALUE_NAME`.

function iidText(initializer) {
  const n = [...initializer.matchAll(/0x([0-9a-fA-F]+)/g)].map((m) => m[1].toLowerCase());
  if (n.length !== 11) return null;
  const pad = (s, w) => s.padStart(w, '0');
  return `${pad(n[0], 8)}-${pad(n[1], 4)}-${pad(n[2], 4)}-${n.slice(3, 5).map((b) => pad(b, 2)).join('')}-` +
    n.slice(5).map((b) => pad(b, 2)).join('');
}

// The interfaces declared in header whose names match names: name, base, iid (or null),
// methods in order.
// A header with one slip put in, for the tests that show the check catches it; the text to
// replace must still be there, or the case would test nothing.
export function replaceOnce(text, from, to) {
  if (!text.includes(from)) throw new Error(`the header no longer holds ${from}`);
  return text.replace(from, to);
}

export function parseDeclarations(header, names = /^ICoreWebView2/) {
  const interfaces = new Map();
  const errors = [];
  const lines = header.split('\n');
  let current = null;
  let depth = 0;  // open parentheses of a method declaration running over lines
  for (const [index, raw] of lines.entries()) {
    const line = raw.replace(/\/\/.*$/, '').trim();
    const where = `line ${index + 1}`;
    if (!current) {
      const open = line.match(/^struct\s+(\w+)\s*:\s*(?:public\s+)?(\w+)\s*\{$/);
      if (open && names.test(open[1])) {
        current = { name: open[1], base: open[2], iid: null, methods: [], line: index + 1 };
      }
      continue;
    }
    if (depth > 0) {
      depth += (line.match(/\(/g) || []).length - (line.match(/\)/g) || []).length;
      continue;
    }
    if (line === '') continue;
    if (line === '};') {
      interfaces.set(current.name, current);
      current = null;
      continue;
    }
    const iid = line.match(/^static\s+inline\s+const\s+IID\s+iid\s*=\s*(\{.*\});$/);
    if (iid) {
      current.iid = iidText(iid[1]);
      if (!current.iid) errors.push(`${current.name}: ${where}: unreadable IID`);
      continue;
    }
    const method = line.match(/^virtual\s+HRESULT\s+STDMETHODCALLTYPE\s+(\w+)\s*\(/);
    if (method) {
      current.methods.push(method[1]);
      depth = (line.match(/\(/g) || []).length - (line.match(/\)/g) || []).length;
      if (depth === 0 && !/=\s*0\s*;$/.test(line)) errors.push(`${current.name}: ${where}: not a pure method`);
      continue;
    }
    errors.push(`${current.name}: ${where}: not a method or IID: ${line}`);
  }
  if (current) errors.push(`${current.name}: no end of declaration`);
  return { interfaces, errors };
}

// Interfaces our own COM objects implement (ComObject<X>, Callback<X, ...>).
export function implementedInterfaces(objects) {
  return new Set([...objects.matchAll(/\b(?:ComObject|Callback)<\s*(ICoreWebView2\w*)/g)].map((m) => m[1]));
}

// Every slot of a published interface after IUnknown's three, the base's first.
function publishedSlots(table, name) {
  const entry = table.interfaces[name];
  if (!entry) return null;
  const base = entry.base === 'IUnknown' ? [] : publishedSlots(table, entry.base);
  return base === null ? null : [...base, ...entry.methods];
}

// Problems of the declarations in header (and objects, the file of our own COM objects)
// against table; none means every declared slot is where the runtime has it. names picks the
// declarations, implemented (default: read from objects) the interfaces we implement, and
// enumValues the published names of enumeration values in the constants' comments.
export function checkDeclarations(header, objects, table,
  { names = /^ICoreWebView2/, implemented = implementedInterfaces(objects), enumValues = 'COREWEBVIEW2_\\w+' } = {}) {
  const { interfaces, errors } = parseDeclarations(header, names);
  if (interfaces.size === 0) errors.push('no interface declarations found');
  const declaredSlots = (name) => {
    const own = interfaces.get(name);
    if (!own) return [];
    return own.base === 'IUnknown' ? own.methods : [...declaredSlots(own.base), ...own.methods];
  };
  for (const decl of interfaces.values()) {
    const published = table.interfaces[decl.name];
    if (!published) {
      errors.push(`${decl.name}: not a published interface`);
      continue;
    }
    if (decl.base !== published.base) errors.push(`${decl.name}: base ${decl.base}, published ${published.base}`);
    if (decl.iid === null) errors.push(`${decl.name}: no IID`);
    else if (decl.iid !== published.iid) errors.push(`${decl.name}: IID ${decl.iid}, published ${published.iid}`);
    if (decl.base !== 'IUnknown') {
      const base = interfaces.get(decl.base);
      if (!base) errors.push(`${decl.name}: base ${decl.base} is not declared`);
      else if (base.methods.length !== table.interfaces[decl.base]?.methods.length)
        errors.push(`${decl.name}: base ${decl.base} is not declared whole`);
    }
    const slots = declaredSlots(decl.name);
    const want = publishedSlots(table, decl.name) ?? [];
    slots.forEach((method, slot) => {
      if (want[slot] !== method)
        errors.push(`${decl.name}: slot ${slot + 3} is ${method}, published ${want[slot] ?? 'nothing'}`);
    });
    if (implemented.has(decl.name) && slots.length !== want.length)
      errors.push(`${decl.name}: implemented by us but declares ${slots.length} of ${want.length} methods`);
  }
  for (const name of implemented)
    if (!interfaces.has(name)) errors.push(`${name}: implemented but not declared`);

  // Enumeration values the backend writes as constants.
  const constants = new RegExp(`constexpr\\s+int\\s+(\\w+)\\s*=\\s*(-?\\d+)\\s*;\\s*\\/\\/\\s*(${enumValues})`, 'g');
  for (const m of header.matchAll(constants)) {
    const [, constant, value, published] = m;
    const group = Object.values(table.enums).find((values) => published in values);
    if (!group) errors.push(`${constant}: ${published} is not a published enumeration value`);
    else if (group[published] !== Number(value))
      errors.push(`${constant}: ${value}, published ${published} = ${group[published]}`);
  }
  return errors;
}

// Makes the version 6 key fixtures of this directory with OpenPGP.js 6
// (run once; the output is committed, and re-running makes new keys with
// new fingerprints). Node 20 or later:
//
//   tmp=$(mktemp -d)
//   npm install --prefix "$tmp" --no-audit --no-fund openpgp@6
//   OPENPGP_PREFIX="$tmp" node tests/data/v6/make.mjs
//
// Writes, beside this file, NAME.asc (armored public key) and NAME.expect:
//   key <primary fingerprint>
//   uid <user ID>               (" revoked" appended when revoked)
//   sub <subkey fingerprint>    (" revoked" appended when revoked)
// with fingerprints as getFingerprint() gives them, upper-cased, and user IDs
// as getUserIDs() gives them. It also reads the two sample keys copied from
// RFC 9580 (extract-rfc.py) and fails unless their .expect files, written
// from the RFC's stated fingerprints, match what the library reports.

import { writeFileSync, readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const prefix = process.env.OPENPGP_PREFIX;
if (!prefix) throw new Error('set OPENPGP_PREFIX to the npm --prefix directory');
const openpgp = await import(
  pathToFileURL(join(prefix, 'node_modules/openpgp/dist/node/openpgp.mjs')).href);

const here = dirname(fileURLToPath(import.meta.url));
const config = { ...openpgp.config, v6Keys: true };

async function expectLines(key) {
  const lines = [];
  const rev = (r) => (r ? ' revoked' : '');
  lines.push(`key ${key.getFingerprint().toUpperCase()}${rev(await key.isRevoked())}`);
  for (const user of key.users) {
    if (!user.userID) continue;
    let revoked = false;
    for (const sig of user.selfCertifications) {
      if (await user.isRevoked(sig)) revoked = true;
    }
    lines.push(`uid ${user.userID.userID}${rev(revoked)}`);
  }
  for (const sub of key.getSubkeys()) {
    let revoked = false;
    for (const sig of sub.bindingSignatures) {
      if (await sub.isRevoked(sig)) revoked = true;
    }
    lines.push(`sub ${sub.getFingerprint().toUpperCase()}${rev(revoked)}`);
  }
  // the user ID walk above must agree with the library's own list
  const uids = lines.filter((l) => l.startsWith('uid ')).map((l) => l.slice(4).replace(/ revoked$/, ''));
  if (JSON.stringify(uids) !== JSON.stringify(key.getUserIDs())) {
    throw new Error(`user IDs ${uids} != ${key.getUserIDs()}`);
  }
  return lines.join('\n') + '\n';
}

async function write(name, privateKey) {
  const armored = privateKey.toPublic().armor(config);
  // read back what was written, as a reader of the file would
  const key = await openpgp.readKey({ armoredKey: armored });
  if (key.keyPacket.version !== 6) throw new Error(`${name}: not a v6 key`);
  writeFileSync(join(here, `${name}.asc`), armored);
  writeFileSync(join(here, `${name}.expect`), await expectLines(key));
}

async function generate(type, userIDs) {
  const { privateKey } = await openpgp.generateKey({
    type, userIDs, format: 'object', config,
  });
  return privateKey;
}

await write('ed25519-x25519',
  await generate('curve25519', [{ name: 'Sixth Version', email: 'v6@example.org' }]));

await write('ed448-x448',
  await generate('curve448', [
    { name: 'Curve Four', email: 'first@example.org' },
    { name: 'Curve Four', comment: 'second', email: 'second@example.org' },
  ]));

await write('no-uid', await generate('curve25519', []));

{
  const key = await generate('curve25519',
    [{ name: 'Revoked Subkey', email: 'v6-rsub@example.org' }]);
  key.subkeys[0] = await key.subkeys[0].revoke(key.keyPacket, undefined, undefined, config);
  await write('revoked-subkey', key);
}

for (const name of ['rfc9580-a3-certificate', 'rfc9580-a4-secret']) {
  const armored = readFileSync(join(here, `${name}.asc`), 'utf8');
  const key = name.endsWith('secret')
    ? await openpgp.readPrivateKey({ armoredKey: armored })
    : await openpgp.readKey({ armoredKey: armored });
  const want = readFileSync(join(here, `${name}.expect`), 'utf8');
  const got = await expectLines(key);
  if (got !== want) throw new Error(`${name}: library reports\n${got}`);
}

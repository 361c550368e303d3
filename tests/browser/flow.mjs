// The web flow as a person does it, in headless Chromium: open the site,
// search, upload a key file, ask for the confirmation message, read it
// from the outbox, follow its link, publish, search again and find the key;
// then remove the address through the management link. A screenshot of
// every step goes to $SHOTS. A key whose user ID is markup is uploaded too,
// and nothing of it may run.
//
// Run by browser_test.cc, which starts keystore serve and passes:
//   BASE_URL  the server, OUTBOX  its Maildir, KEY_FILE  an armored key of
//   ADDRESS, HOSTILE_KEY_FILE  a key whose user ID holds markup,
//   HOSTILE_ADDRESS  its address, SHOTS  where screenshots go,
//   CHROMIUM  the browser.
// Exits 0 when every step held; otherwise prints the step that failed.
import { chromium } from 'playwright-core';
import fs from 'node:fs';
import path from 'node:path';

const env = (name) => {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set`);
  return value;
};
const base = env('BASE_URL'), outbox = env('OUTBOX'), shots = env('SHOTS');
const address = env('ADDRESS'), hostileAddress = env('HOSTILE_ADDRESS');
fs.mkdirSync(shots, { recursive: true });

let step = 0;
async function shot(page, name) {
  const file = path.join(shots, `${String(++step).padStart(2, '0')}-${name}.png`);
  await page.screenshot({ path: file, fullPage: true });
  console.log(`screenshot ${file}`);
}

function check(condition, what) {
  if (!condition) throw new Error(`failed: ${what}`);
}

// The messages in the outbox's new/ that were not there before, decoded
// from quoted-printable.
const seen = new Set();
function newMessages() {
  const dir = path.join(outbox, 'new');
  const out = [];
  for (const name of fs.existsSync(dir) ? fs.readdirSync(dir).sort() : []) {
    if (seen.has(name)) continue;
    seen.add(name);
    const text = fs.readFileSync(path.join(dir, name), 'utf8');
    const split = text.indexOf('\n\n');
    const body = text.slice(split + 2).replace(/=\n/g, '').replace(/=([0-9A-F]{2})/g,
      (_, hex) => String.fromCharCode(parseInt(hex, 16)));
    out.push({ headers: text.slice(0, split), body });
  }
  return out;
}

async function search(page, query) {
  await page.goto(`${base}/`);
  await page.fill('input[name=q]', query);
  await Promise.all([page.waitForNavigation(), page.click('form[action="/search"] button')]);
}

const browser = await chromium.launch({
  executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
  args: ['--no-sandbox', '--disable-gpu'],
});
try {
  const page = await browser.newPage();
  // A dialog is script that ran: none may, whatever a user ID holds.
  page.on('dialog', (dialog) => {
    console.log(`failed: a dialog opened: ${dialog.message()}`);
    process.exit(1);
  });

  await page.goto(`${base}/`);
  check((await page.title()).length > 0, 'the home page has a title');
  await shot(page, 'home');

  await search(page, address);
  check((await page.textContent('main')).includes('No key found'), 'an unconfirmed address finds nothing');
  await shot(page, 'search-before');

  await page.goto(`${base}/`);
  await page.setInputFiles('input[name=keyfile]', env('KEY_FILE'));
  await Promise.all([page.waitForNavigation(), page.click('form[action="/upload"] button')]);
  const uploaded = await page.textContent('main');
  check(uploaded.includes(address), 'the upload page lists the address');
  check(uploaded.includes('unpublished'), 'the address is unpublished after the upload');
  await shot(page, 'uploaded');

  const ask = page.locator('form[action="/upload/request-verify"]', {
    has: page.locator(`input[name=address][value="${address}"]`),
  });
  await Promise.all([page.waitForNavigation(), ask.locator('button').click()]);
  check((await page.textContent('main')).includes('on its way'), 'the message is said to be on its way');
  await shot(page, 'asked');

  const messages = newMessages();
  check(messages.length === 1, `one message in the outbox (${messages.length})`);
  check(new RegExp(`^To: .*${address.replace('.', '\\.')}`, 'm').test(messages[0].headers), 'it goes to the address');
  const link = messages[0].body.match(/https?:\/\/\S+\/verify\/\S+/);
  check(link, 'the message holds a verification link');

  // Opening the link shows what would be published and publishes nothing.
  await page.goto(link[0]);
  check((await page.textContent('main')).includes(address), 'the verification page names the address');
  await shot(page, 'verify-page');
  await search(page, address);
  check((await page.textContent('main')).includes('No key found'), 'opening the link alone publishes nothing');

  await page.goto(link[0]);
  await Promise.all([page.waitForNavigation(), page.click('form[action^="/verify/"] button')]);
  check((await page.textContent('main')).includes('published'), 'the address is published');
  await shot(page, 'verified');

  await search(page, address);
  const found = await page.textContent('main');
  check(found.includes(address), 'the search finds the key under its address');
  await shot(page, 'search-after');

  // The link works once.
  const again = await page.goto(link[0]);
  check(again.status() === 404, `a used link is not found (${again.status()})`);

  // A user ID written as markup is shown as text.
  await page.goto(`${base}/`);
  await page.setInputFiles('input[name=keyfile]', env('HOSTILE_KEY_FILE'));
  await Promise.all([page.waitForNavigation(), page.click('form[action="/upload"] button')]);
  check((await page.textContent('main')).includes(hostileAddress), 'the hostile key is listed');
  await shot(page, 'hostile-upload');
  // Its verification page shows the user ID whole, as text.
  const askHostile = page.locator('form[action="/upload/request-verify"]', {
    has: page.locator(`input[name=address][value="${hostileAddress}"]`),
  });
  await Promise.all([page.waitForNavigation(), askHostile.locator('button').click()]);
  const hostileMessage = newMessages().find((m) => m.body.includes(hostileAddress));
  check(hostileMessage, 'the hostile key\'s message is in the outbox');
  await page.goto(hostileMessage.body.match(/https?:\/\/\S+\/verify\/\S+/)[0]);
  const shownUid = await page.textContent('main');
  check(shownUid.includes('<script>alert(2)</script>'), 'the markup of the user ID is shown as text');
  check(shownUid.includes('onmouseover="alert(1)"'), 'its quotes are shown as text');
  check((await page.locator('script, main img, [onmouseover]').count()) === 0, 'no element came from the user ID');
  await shot(page, 'hostile-verify-page');

  // The owner removes the address. The server was started with a second
  // between two messages to one address, and the page says the same
  // whether or not a message went, so the second passes first.
  await new Promise((resolve) => setTimeout(resolve, 1100));
  await page.goto(`${base}/manage`);
  await page.fill('input[name=address]', address);
  await Promise.all([page.waitForNavigation(), page.click('form[action="/manage"] button')]);
  await shot(page, 'manage-asked');
  const manage = newMessages().find((m) => /\/manage\//.test(m.body));
  check(manage, 'a management message is in the outbox');
  const manageLink = manage.body.match(/https?:\/\/\S+\/manage\/\S+/)[0];
  await page.goto(manageLink);
  check((await page.textContent('main')).includes(address), 'the management page lists the address');
  await shot(page, 'manage-page');
  const unpublish = page.locator('form[action^="/manage/"]', {
    has: page.locator(`input[name=address][value="${address}"]`),
  });
  await Promise.all([page.waitForNavigation(), unpublish.locator('button').click()]);
  await shot(page, 'unpublished');
  await search(page, address);
  check((await page.textContent('main')).includes('No key found'), 'an unpublished address finds nothing');
  await shot(page, 'search-unpublished');
  console.log('every step held');
} finally {
  await browser.close();
}

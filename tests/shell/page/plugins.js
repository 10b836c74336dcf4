// Checks of the plug-ins behind the grant, through the real bridge from
// window "main".
import { invoke } from "./ipc.js";

export async function pluginChecks(check, rejection) {
  const acl = (key) => "Command " + key + " not allowed by ACL";

  // Refused by the grant, whatever the arguments.
  for (const key of ["plugin:window|set_title", "plugin:window|close",
                     "plugin:window|toggle_maximize", "plugin:fs|remove", "plugin:os|hostname"]) {
    const refused = await rejection(invoke(key, { title: "x", path: "/tmp/x" }));
    check("grant refuses " + key, refused === acl(key), refused);
  }

  // Window queries and the maximize toggle act on this window.
  check("window title", (await invoke("plugin:window|title")) === "Quorvella AI");
  const size = await invoke("plugin:window|inner_size");
  check("window inner size", size.width > 0 && size.height > 0, JSON.stringify(size));
  check("window list", JSON.stringify(await invoke("plugin:window|get_all_windows")) === '["main"]');
  check("window is resizable", (await invoke("plugin:window|is_resizable")) === true);
  const maximize = await rejection(invoke("plugin:window|internal_toggle_maximize"));
  check("internal_toggle_maximize passes", maximize === "(resolved)", maximize);
  const other = await rejection(invoke("plugin:window|title", { label: "settings" }));
  check("a window that does not exist", other === "window not found: settings", other);
  const monitors = await invoke("plugin:window|available_monitors");
  check("monitors", monitors.length >= 1 && monitors[0].size.width > 0, JSON.stringify(monitors));

  // Zoom, granted on its own, scales the page.
  const before = window.innerWidth;
  await invoke("plugin:webview|set_webview_zoom", { value: 2 });
  await new Promise((resolve) => setTimeout(resolve, 300));
  const zoomed = window.innerWidth;
  await invoke("plugin:webview|set_webview_zoom", { value: 1 });
  check("set_webview_zoom scales the page", Math.abs(zoomed - before / 2) <= 2,
        before + " -> " + zoomed);
  const webviews = await invoke("plugin:webview|get_all_webviews");
  check("webview list", webviews.length === 1 && webviews[0].label === "main",
        JSON.stringify(webviews));
  check("developer tools stay off",
        (await rejection(invoke("plugin:webview|internal_toggle_devtools"))) === "(resolved)");

  // The file-system scope: Downloads and Documents at any depth, after links.
  const home = await invoke("test_home");
  const write = (path) => rejection(invoke("plugin:fs|write_text_file", { path, data: "page" }));
  const forbidden = (path) => "path not allowed by the file-system scope: " + path;
  for (const path of [home.downloads + "/p.txt", home.documents + "/q.txt"]) {
    check("fs writes " + path, (await write(path)) === "(resolved)");
    const back = await invoke("plugin:fs|read_text_file", { path });
    check("fs reads back " + path, back === "page", back);
  }
  await invoke("plugin:fs|mkdir", { path: home.downloads + "/a/b", options: { recursive: true } });
  check("fs writes deep below Downloads", (await write(home.downloads + "/a/b/c.txt")) === "(resolved)");
  for (const path of [home.downloads + "/../escaped.txt", home.downloads + "/link/out.txt",
                      home.downloads + "/.hidden", home.downloads + "/.dir/x.txt",
                      home.roaming + "/QuorvellaAI/x.txt"]) {
    const refused = await write(path);
    check("fs refuses " + path, refused === forbidden(path), refused);
  }
  check("fs exists refuses a link out of Downloads",
        (await invoke("plugin:fs|exists", { path: home.downloads + "/link" }).catch((e) => e)) ===
          forbidden(home.downloads + "/link"));

  // The opener refuses what its URL patterns leave out, before opening.
  const file = await rejection(invoke("plugin:opener|open_url", { url: "file:///etc/passwd" }));
  check("opener refuses a file URL",
        file === "URL not allowed by the opener's scope: file:///etc/passwd", file);

  // Deep links of this start, dialogs on GTK, platform gaps.
  const links = await invoke("plugin:deep-link|get_current");
  check("deep links of the start", JSON.stringify(links) === '["quorvella://start?code=1"]',
        JSON.stringify(links));
  check("ask answered yes", (await invoke("plugin:dialog|ask", { message: "Go on?" })) === true);
  check("confirm answered cancel",
        (await invoke("plugin:dialog|confirm", { message: "Please decline" })) === false);
  const saved = await invoke("plugin:dialog|save", { defaultPath: home.documents + "/" });
  check("save dialog answers the chosen path", saved === home.documents + "/picked.txt", saved);
  const menu = await rejection(invoke("plugin:menu|new", {}));
  check("menu is not available", menu === "plugin:menu|new is not available on this platform", menu);
  check("os platform", (await invoke("plugin:os|platform")) === "linux");
}

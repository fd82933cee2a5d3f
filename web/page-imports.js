// The calls the page gives the module (web/page.js, as the module "page"),
// named as emcc's library so that any other symbol left undefined stops the
// link. emcc (Debian's 3.1.6) matches a function declared with an import
// name by that name, not by its C name: these are console/platform_web.cpp's
// show_on_page, wait_for_input and wait_for_key, and without this file the
// link stops at each of them. Their bodies are never used: the module is a
// standalone one, and emcc's JavaScript is not.
mergeInto(LibraryManager.library, {
  write: function () {},
  read: function () {},
  wait_for_key: function () {},
});

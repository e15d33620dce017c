// Paths of the page's own images (ui/public/assets), for every part that shows one.
export const authLogoPath = "/assets/logo-auth.png";

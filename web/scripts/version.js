// Kept in step with the client's configuration (a test compares the two).
export const productName = "Mavren.AI";
export const clientVersion = "1.0.0";

// One GET through OpenJDK's built-in HTTP NTLM: NtlmLogin URL USER PASSWORD. The Authenticator
// answers every question with the same user and password (as a stored password does) and counts
// the questions; it prints "status N" and "asked N".
import java.net.Authenticator;
import java.net.HttpURLConnection;
import java.net.PasswordAuthentication;
import java.net.URL;
import java.util.concurrent.atomic.AtomicInteger;

public final class NtlmLogin {
  public static void main(String[] args) throws Exception {
    final String user = args[1];
    final char[] password = args[2].toCharArray();
    final AtomicInteger asked = new AtomicInteger();
    Authenticator.setDefault(new Authenticator() {
      @Override
      protected PasswordAuthentication getPasswordAuthentication() {
        asked.incrementAndGet();
        return new PasswordAuthentication(user, password);
      }
    });
    HttpURLConnection connection = (HttpURLConnection) new URL(args[0]).openConnection();
    connection.setConnectTimeout(10000);
    connection.setReadTimeout(10000);
    System.out.println("status " + connection.getResponseCode());
    System.out.println("asked " + asked.get());
  }
}
